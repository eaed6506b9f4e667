// Clip trims: every output frame composed by the frame renderer from the source frame at its time,
// encoded with the clip's sound; refusals, the renderer kept per size, and a stop while encoding.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <limits>
#include <thread>

#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_pipes.hpp"
#include "zo_media/render_still.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_render/gpu.hpp"
#include "zo_render/timing.hpp"
#include "zo_test/address_space_limit.hpp"
#include "zo_test/env.hpp"
#include "zo_test/large_photos.hpp"
#include "zo_test/lavfi_clips.hpp"
#include "zo_test/long_frames.hpp"

namespace {

using namespace zo_test::media;
using zo_basics::Command;
using zo_contracts::Clip;
using zo_contracts::RenderProfile;
using zo_media::FfmpegBackend;
using zo_media::render::atempo_chain;

TEST(AtempoChain, StepsWithinHalfAndDouble) {
  struct Row {
    double speed;
    std::string chain;
  };
  const Row rows[] = {
      {1.5, "atempo=1.500000,"},
      {0.2, "atempo=0.5,atempo=0.5,atempo=0.800000,"},
      {5, "atempo=2,atempo=2,atempo=1.250000,"},
      {2, "atempo=2.000000,"},
      {0.5, "atempo=0.500000,"},
      {1.0000005, ""},
      {0, ""},
      {-1, ""},
      {std::nan(""), ""},
      {std::numeric_limits<double>::infinity(), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.speed);
    EXPECT_EQ(atempo_chain(row.speed), row.chain);
  }
}

// "codec_type,width,height,frames" of every stream, plus the sound's sample rate and channels.
std::string streams(const fs::path& file) {
  auto out = zo_media::run_tool(
      Command{"ffprobe",
              {"-v", "error", "-count_frames", "-show_entries",
               "stream=codec_type,width,height,nb_read_frames,sample_rate,channels", "-of", "csv=p=0", file.string()}},
      "ffprobe");
  EXPECT_TRUE(out) << out.error().to_string();
  return out ? out->stdout_bytes : "";
}

// Every frame of a file as RGBA at its own size.
std::vector<std::vector<std::uint8_t>> rgba_frames(const fs::path& file, std::size_t w, std::size_t h) {
  return zo_test::media::shown_frames(file, w, h);
}

double distance(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(a.size());
}

TEST(Trim, FramesSizeAndSoundOfTheOutput) {
  TempDir dir;
  FfmpegBackend b;
  struct Row {
    std::string name;
    fs::path source;
    Clip clip;
    RenderProfile profile;
    std::string want;  // streams() of the result
  };
  Clip retimed = video_clip(0, 1000000);
  retimed.retime = zo_contracts::Retime{500000, false};
  Clip slow = retimed;
  slow.retime->slow_motion = true;
  Clip photo = video_clip(0, 0);
  photo.image_duration_us = 300000;
  const Row rows[] = {
      // 0.5 s at 30/1: 15 frames, fitted into a portrait frame.
      {"video", fx_video(), video_clip(200000, 700000), {90, 160, {30, 1}}, "video,90,160,15\naudio,48000,2,"},
      // No sound in the source: silence of the clip's length.
      {"silent source", fx_silent(), video_clip(0, 400000), {160, 120, {10, 1}}, "video,160,120,4\naudio,48000,2,"},
      // 1 s played in 0.5 s: 15 frames, the sound sped up.
      {"faster", fx_video(), retimed, {160, 120, {30, 1}}, "video,160,120,15\naudio,48000,2,"},
      {"slow motion", fx_video(), slow, {160, 120, {30, 1}}, "video,160,120,15\naudio,48000,2,"},
      // One decoded picture shown on every frame.
      {"photo", fx_jpeg(), photo, {160, 90, {10, 1}}, "video,160,90,3\naudio,48000,2,"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path out = dir.path / (row.name + "/clip.mp4");
    auto done = zo_media::render::trim(b, probed_asset(b, row.source), row.clip, row.profile, out);
    ASSERT_TRUE(done) << done.error().to_string();
    std::string got = streams(out);
    // The audio line ends with its frame count, which depends on the encoder's packet size.
    EXPECT_TRUE(got.starts_with(row.want)) << got;
    EXPECT_EQ(file_names(out.parent_path()), std::vector<std::string>{"clip.mp4"});
  }
}

TEST(Trim, EachOutputFrameShowsTheSourceFrameNearestItsTime) {
  TempDir dir;
  FfmpegBackend b;
  fs::path source = dir.path / "fast.mp4";
  // 60 frames a second, every frame a key frame so the source decodes back almost exactly.
  make_video(source, 0.5, 60, 1, false);
  fs::path out = dir.path / "half.mp4";
  auto done = zo_media::render::trim(b, probed_asset(b, source), video_clip(0, 500000), {160, 120, {30, 1}}, out);
  ASSERT_TRUE(done) << done.error().to_string();

  auto src = rgba_frames(source, 160, 120);
  auto got = rgba_frames(out, 160, 120);
  ASSERT_EQ(src.size(), 30u);
  ASSERT_EQ(got.size(), 15u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    std::size_t best = 0;
    for (std::size_t j = 1; j < src.size(); ++j)
      if (distance(got[i], src[j]) < distance(got[i], src[best])) best = j;
    EXPECT_EQ(best, 2 * i);
  }
}

// MPEG-TS starts its times at 132000 ticks of 1/90000 s: 1.466667 s in microseconds, a third of a
// microsecond late (key frames every half second, as a camera writes them). The shift must still
// bring the frame at the in-point to the in-point.
TEST(Trim, SourceThatStartsLaterShowsTheFrameAtTheInPoint) {
  TempDir dir;
  FfmpegBackend b;
  const fs::path source = dir.path / "camera.ts";
  sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=160x120:rate=30:duration=2 -c:v libx264 "
     "-preset veryfast -g 15 -pix_fmt yuv420p -f mpegts " +
     quote(source));
  const zo_contracts::MediaAsset asset = probed_asset(b, source);
  ASSERT_EQ(asset.info.start_time_us, 1466667);
  const fs::path out = dir.path / "trimmed.mp4";
  auto done = zo_media::render::trim(b, asset, video_clip(1000000, 1300000), {160, 120, {30, 1}}, out);
  ASSERT_TRUE(done) << done.error().to_string();

  auto src = rgba_frames(source, 160, 120);
  auto got = rgba_frames(out, 160, 120);
  ASSERT_EQ(src.size(), 60u);
  ASSERT_EQ(got.size(), 9u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    std::size_t best = 0;
    for (std::size_t j = 1; j < src.size(); ++j)
      if (distance(got[i], src[j]) < distance(got[i], src[best])) best = j;
    EXPECT_EQ(best, 30 + i);
  }
}

// In MPEG-TS (also one whose first byte is not a packet's) and MPEG-PS ffmpeg's input seek can land
// on the key frame after its target. A clip whose
// in-point lies inside a key frame interval (2.7 s, key frames at 2.5 and 3 s) still opens on the
// frame at its in-point and plays on from there, on both export paths; frame_at at the in-point
// takes that frame too.
TEST(Trim, AnInPointInsideAKeyFrameIntervalOpensOnItsFrame) {
  TempDir dir;
  const fs::path refuse = dir.path / "refuse";
  const fs::path tool = path_switching_ffmpeg(dir.path, refuse);
  FfmpegBackend b(tool, "ffprobe");
  struct Row {
    const char* name;
    const fs::path& source;
  };
  const Row rows[] = {{"H.264 in MPEG-TS", fx_gop_ts()},
                      {"H.264 in MPEG-TS cut out of a stream", fx_gop_ts_cut()},
                      {"MPEG-2 in MPEG-PS", fx_gop_ps()}};
  constexpr std::size_t kInFrame = 81;  // 2.7 s at 30 fps
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto asset = probed_asset(b, row.source);
    ASSERT_GT(asset.info.start_time_us, 0);
    const auto source = shown_frames(row.source, 160, 120);
    ASSERT_EQ(source.size(), 120u);
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "one process" : "rendered");
      take_export_path(refuse, direct);
      const fs::path out = dir.path / fmt::format("{}-{}.mp4", row.name, direct);
      auto done = zo_media::render::trim(b, asset, video_clip(2'700'000, 3'200'000), {160, 120, {30, 1}}, out);
      ASSERT_TRUE(done) << done.error().to_string();
      const auto got = shown_frames(out, 160, 120);
      ASSERT_EQ(got.size(), 15u);
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(nearest_frame(got[i], source), kInFrame + i) << i;
    }
    const fs::path picture = dir.path / fmt::format("{}.jpg", row.name);
    ASSERT_TRUE(b.frame_at(asset, 2'700'000, 160, picture));
    EXPECT_EQ(nearest_frame(shown_frames(picture, 160, 120).at(0), source), kInFrame);
  }
}

// Analyses name a frame by its time cut down to the microsecond (frame 31 at 30 fps is 1,033,333
// µs, a third of a microsecond early), and the decoder reads frame times rounded to the nearest
// microsecond. A clip cut at such a time shows every source frame once, from the frame at its
// in-point on, at every common rate and on both export paths; one cut a third of a frame after a
// frame opens on that frame, the nearest to its in-point. Key frames every 12 frames: frame 31 lies inside a GOP.
TEST(Trim, AClipCutAtAFramesOwnTimeShowsEachFrameOnce) {
  TempDir dir;
  const fs::path refuse = dir.path / "refuse";
  const fs::path tool = path_switching_ffmpeg(dir.path, refuse);
  FfmpegBackend b(tool, "ffprobe");
  struct Row {
    std::string name;
    zo_contracts::Rational rate;
    std::string format = "mp4";
    // Added to the in-point, in µs: a cut between frames.
    std::int64_t past_frame_us = 0;
  };
  const Row rows[] = {
      {"23.976", {24000, 1001}},
      {"25", {25, 1}},
      {"29.97", {30000, 1001}},
      {"30", {30, 1}},
      {"50", {50, 1}},
      {"60", {60, 1}},
      // MPEG-TS: the file's clock starts after 0.
      {"29.97 in MPEG-TS", {30000, 1001}, "mpegts"},
      {"30 a third of a frame on", {30, 1}, "mp4", 11'111},
  };
  constexpr std::int64_t kInFrame = 31;
  constexpr std::int64_t kFrames = 30;
  constexpr std::size_t kW = 80, kH = 60;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::int64_t num = row.rate.num, den = row.rate.den;
    const fs::path source = dir.path / fmt::format("{}.{}", row.name, row.format == "mp4" ? "mp4" : "ts");
    sh(
        fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=160x120:rate={}/{} "
                    "-frames:v {} -c:v libx264 -preset veryfast -g 12 -bf 2 -pix_fmt yuv420p -f {} {}",
                    num, den, kInFrame + kFrames + 10, row.format, quote(source)));
    const auto asset = probed_asset(b, source);
    if (row.format == "mpegts") {
      ASSERT_GT(asset.info.start_time_us, 0);
    }
    const auto frames = shown_frames(source, kW, kH);
    ASSERT_EQ(frames.size(), std::size_t(kInFrame + kFrames + 10));
    // The frame's time, cut down to the microsecond.
    auto frame_us = [&](std::int64_t n) { return n * den * 1'000'000 / num; };
    const Clip clip = video_clip(frame_us(kInFrame) + row.past_frame_us, frame_us(kInFrame + kFrames));
    const std::int64_t want =
        *zo_render::timing::clip_frames(clip, {160, 120, {std::uint32_t(num), std::uint32_t(den)}});
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "one process" : "rendered");
      take_export_path(refuse, direct);
      const fs::path out = dir.path / fmt::format("{}-{}.mp4", row.name, direct);
      auto done = zo_media::render::trim(b, asset, clip, {160, 120, {std::uint32_t(num), std::uint32_t(den)}}, out);
      ASSERT_TRUE(done) << done.error().to_string();
      const auto got = shown_frames(out, kW, kH);
      ASSERT_EQ(std::int64_t(got.size()), want);
      std::vector<std::size_t> shown;
      for (const auto& picture : got) shown.push_back(nearest_frame(picture, frames));
      std::vector<std::size_t> expected(got.size());
      for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = std::size_t(kInFrame) + i;
      EXPECT_EQ(shown, expected);
    }
  }
}

TEST(Trim, RefusalsAndTheFoldersTheyLeave) {
  TempDir dir;
  struct Row {
    std::string name;
    RenderProfile profile;
    Clip clip;
    bool stopped;
    std::string code;
    bool folder_made;
  };
  const Row rows[] = {
      {"odd width", {161, 120, {10, 1}}, video_clip(0, 500000), false, "invalid_profile", false},
      {"zero frame rate term", {160, 120, {10, 0}}, video_clip(0, 500000), true, "invalid_profile", false},
      {"stopped", {160, 120, {10, 1}}, video_clip(0, 500000), true, "cancelled", false},
      // 10 ms at 30/1 starting at 0 covers no output frame.
      {"no frame", {160, 120, {30, 1}}, video_clip(0, 10000), false, "invalid_range", true},
      // A range past the source's end decodes nothing.
      {"nothing decoded", {160, 120, {10, 1}}, video_clip(5000000, 6000000), false, "media_error", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FfmpegBackend b;
    const auto asset = probed_asset(b, fx_video());
    if (row.stopped) b.stop()->store(true);
    fs::path folder = dir.path / row.name;
    auto done = zo_media::render::trim(b, asset, row.clip, row.profile, folder / "a/clip.mp4");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, row.code);
    EXPECT_EQ(fs::exists(folder / "a"), row.folder_made);
    if (row.folder_made) {
      EXPECT_TRUE(fs::is_empty(folder / "a"));
    }
  }
}

// A source cut off partway (its index still promises the whole length) fails a clip whose range its
// frames stop more than a frame or two short of, naming the clip, the asset and its file, on both
// export paths; a clip wholly past its last picture fails so too. A clip inside the decodable part
// or ending within a frame of its last picture, a gap of variable-rate footage, a held last frame
// and a sound that runs longer than the picture keep the hold of the last frame.
TEST(Trim, ACutOffSourceFailsTheClipsItCannotCover) {
  TempDir dir;
  FfmpegBackend b;
  struct Row {
    std::string name;
    fs::path source;
    Clip clip;
    std::string fails;  // the message, or empty
    std::string details = "";
  };
  const auto at = [](std::int64_t us) { return fmt::format("{:.6f}", static_cast<double>(us) / 1e6); };
  const std::string short_of = "视频没有完整解码，文件可能不完整";
  std::vector<Row> rows;
  // A faststart MP4 (its index states the length) and an MKV (its header and track tags do), cut at
  // 60 % of their bytes.
  for (const auto& [file, seconds] : {std::pair<std::string, double>{"cut.mp4", 10.0}, {"cut.mkv", 20.0}}) {
    const fs::path whole = dir.path / ("whole-" + file);
    make_video(whole, seconds, 10, 10, true, file.ends_with(".mp4") ? "-movflags +faststart" : "");
    const fs::path cut = dir.path / file;
    cut_off_copy(whole, cut, 0.6);
    // Where the cut file's pictures end, as the import reads it.
    const std::int64_t end = probed_asset(b, cut).info.duration_us;
    ASSERT_LT(static_cast<double>(end), 0.8 * seconds * 1e6) << file;
    const std::int64_t stated = static_cast<std::int64_t>(seconds * 1e6);
    const std::int64_t in = end - 2'000'000;
    std::vector<Row> of_file = {
        {"past the decodable end", cut, video_clip(in, stated), short_of,
         "clip c1: decoded " + at(in) + "–* s of " + at(in) + "–" + at(stated) + " s"},
        {"a second past the last picture", cut, video_clip(in, end + 1'000'000), short_of,
         "clip c1: decoded " + at(in) + "–* s of " + at(in) + "–" + at(end + 1'000'000) + " s"},
        {"wholly past the last picture", cut, video_clip(end + 500'000, end + 2'500'000), "源区间内没有可解码画面",
         "clip c1: no picture in " + at(end + 500'000) + "–" + at(end + 2'500'000) + " s"},
        {"inside the decodable part", cut, video_clip(1'000'000, 3'000'000), ""},
        {"up to the last picture", cut, video_clip(in, end), ""},
        {"a frame past the last picture", cut, video_clip(in, end + 100'000), ""},
    };
    for (auto& row : of_file) {
      row.name = file + ": " + row.name;
      rows.push_back(std::move(row));
    }
  }
  rows.push_back({"a gap of variable-rate footage", fx_frame_gap(), video_clip(1'000'000, 5'500'000), ""});
  // A last frame that the file states lasts 1.5 s is no cut (the frame-on-screen table has every
  // path and container).
  for (const std::string container : {"mp4", "mkv"}) {
    rows.push_back({"a held last frame in " + container, make_long_frames(dir.path, container),
                    video_clip(3'500'000, kStreamEndUs), ""});
  }
  rows.push_back({"a sound longer than the picture", fx_longer_audio(), video_clip(1'000'000, 6'000'000), ""});
  // The project's rate (the one-process path) and another (the rendered path).
  for (const zo_contracts::Rational rate : {zo_contracts::Rational{10, 1}, zo_contracts::Rational{5, 1}}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name + " at " + std::to_string(rate.num));
      const auto asset = probed_asset(b, row.source);
      const fs::path out = dir.path / (std::to_string(&row - rows.data()) + "-" + std::to_string(rate.num) + ".mp4");
      auto done = zo_media::render::trim(b, asset, row.clip, {160, 120, rate}, out);
      if (row.fails.empty()) {
        EXPECT_TRUE(done) << done.error().to_string();
        EXPECT_TRUE(fs::exists(out));
        continue;
      }
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().code, "media_error");
      EXPECT_EQ(done.error().message, row.fails);
      // The asset and its file, then the clip and its range ("*": the decoded end).
      const std::string details = done.error().details.value_or("");
      const std::string named = "asset asset-1 (" + row.source.string() + "): ";
      const auto star = row.details.find('*');
      const std::string head = named + row.details.substr(0, star);
      const std::string tail = star == std::string::npos ? "" : row.details.substr(star + 1);
      EXPECT_TRUE(details.starts_with(head)) << details << " / " << head;
      EXPECT_TRUE(details.ends_with(tail)) << details << " / " << tail;
      if (star == std::string::npos) {
        EXPECT_EQ(details, head);
      }
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

// The gap's clip shows each screen at its own time: exported at 30 fps from 0.5 s, the frame at
// 3.03 s (inside the pause) and the last one before 5.0 s still show the red screen, the one at
// 5.0 s the blue one; a clip from inside the pause opens on the red screen.
TEST(Trim, AGapOfVariableRateFootageShowsEachScreenAtItsOwnTime) {
  TempDir dir;
  FfmpegBackend b;
  const auto asset = probed_asset(b, fx_frame_gap());
  auto blue = [](const std::vector<std::uint8_t>& frame) {
    const std::size_t mid = (60 * 160 + 80) * 4;
    return frame.at(mid + 2) > 128 && frame.at(mid) < 128;
  };
  struct Row {
    std::string name;
    std::int64_t in_us;
    // Output frames and whether each shows blue.
    std::vector<std::pair<std::size_t, bool>> frames;
  };
  const Row rows[] = {
      {"from 0.5 s", 500'000, {{0, false}, {76, false}, {134, false}, {135, true}, {164, true}}},
      {"from inside the pause", 3'000'000, {{0, false}, {1, false}, {59, false}, {60, true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path out = dir.path / (row.name + ".mp4");
    auto done = zo_media::render::trim(b, asset, video_clip(row.in_us, 6'000'000), {160, 120, {30, 1}}, out);
    ASSERT_TRUE(done) << done.error().to_string();
    const auto got = rgba_frames(out, 160, 120);
    ASSERT_EQ(got.size(), std::size_t((6'000'000 - row.in_us) * 30 / 1'000'000));
    for (const auto& [k, want] : row.frames) EXPECT_EQ(blue(got.at(k)), want) << "frame " << k;
  }
}

// The encoder's output on a full device: ffmpeg gives up and the frames can no longer be written;
// the error names the full disk, and the details carry ffmpeg's own words for the cause.
TEST(Trim, AFullDiskIsNamedInTheDetails) {
  TempDir dir;
  // The stand-in runs the real ffmpeg, the encoder writing to /dev/full instead of its file.
  const fs::path tool =
      fake_tool(dir.path, "ffmpeg",
                "case \"$*\" in *pipe:0*) ;; *) exec ffmpeg \"$@\";; esac\n"
                "n=$#; i=0\n"
                "for a in \"$@\"; do i=$((i+1)); if [ $i -eq $n ]; then set -- \"$@\" -f mp4 file:/dev/full; "
                "else set -- \"$@\" \"$a\"; fi; done\n"
                "shift $n\nexec ffmpeg \"$@\"");
  FfmpegBackend b(tool, "ffprobe");
  const auto asset = probed_asset(b, fx_long());
  const fs::path out = dir.path / "out" / "clip.mp4";
  auto done = zo_media::render::trim(b, asset, video_clip(0, 3'000'000), {320, 240, {30, 1}}, out);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "io_error");
  EXPECT_EQ(done.error().message, "文件读取或写入失败");
  EXPECT_TRUE(
      done.error().details.value_or("").starts_with("No space left on device in " + out.parent_path().string() + ": "))
      << done.error().to_string();
  EXPECT_NE(done.error().details.value_or("").find("No space left on device\n"), std::string::npos)
      << done.error().to_string();
  EXPECT_TRUE(fs::is_empty(out.parent_path()));
}

// The status of the child of the test below: 0 when the trim failed as memory or a thread short,
// naming `thread`, with room for `half_stacks` halves of a thread's stack left. A JPEG `photo` is
// decoded here, a video by a decoder child.
int trim_under_a_limit(bool photo, int half_stacks, const std::string& thread) {
  TempDir dir;
  FfmpegBackend b;
  const auto asset = probed_asset(b, photo ? fx_jpeg() : fx_video());
  Clip clip = video_clip(0, photo ? 0 : 500'000);
  if (photo) clip.image_duration_us = 300'000;
  const std::uint64_t stack = zo_test::thread_stack_bytes();
  if (stack < (1u << 16) || !zo_test::limit_address_space(::getpid(), stack / 2 * half_stacks)) return 2;
  auto done = zo_media::render::trim(b, asset, clip, {64, 36, {10, 1}}, dir.path / "clip.mp4");
  if (done) return 3;
  const std::string details = done.error().details.value_or("");
  std::fprintf(stderr, "%s %s\n", done.error().code.c_str(), details.c_str());
  return done.error().code == "resource_exhausted" && details.starts_with(thread + ": Resource temporarily unavailable")
             ? 0
             : 1;
}

// Under an address-space limit that leaves room for no more threads, every thread of a trim (the
// readers of its children, the frames read ahead and written behind) that cannot be started fails
// the trim as memory or a thread short, naming the thread, never the process. Each row in a process
// of its own (the test binary run again for this test alone) that keeps no stack of an ended
// thread for the next: the stacks of the threads before the one named fit, its own does not. Each
// thread named starts before anything of its child is read, so that the child, under the same
// limit, has not met it yet.
TEST(Trim, UnderALimitAThreadThatDoesNotFitFailsTheTrimNamed) {
  if (!zo_test::kAddressSpaceLimits) GTEST_SKIP() << zo_test::kNoAddressSpaceLimits;
  zo_test::ScopedEnv no_stack_cache("GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    bool photo;
    int half_stacks;
    std::string thread;
  };
  const Row rows[] = {
      {false, 1, "a thread reading ffmpeg's error output"},  // the decoder's
      {false, 3, "a thread reading the decoded frames"},
      {true, 1, "a thread reading ffmpeg's error output"},  // the encoder's
      {true, 3, "a thread writing the rendered frames"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.photo ? "photo: " : "video: ") << row.thread);
    EXPECT_EXIT(std::_Exit(trim_under_a_limit(row.photo, row.half_stacks, row.thread)), testing::ExitedWithCode(0),
                "resource_exhausted");
  }
}

TEST(Trim, RendererKeptWhileTheOutputSizeStays) {
  TempDir dir;
  FfmpegBackend b;
  auto asset = probed_asset(b, fx_video());
  const auto& slot = b.renderer();
  struct Row {
    std::uint32_t width, height;
    bool fresh;
  };
  const Row rows[] = {{160, 90, true}, {90, 160, true}, {90, 160, false}};
  void* before = nullptr;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(n);
    auto done = zo_media::render::trim(b, asset, video_clip(0, 300000), {row.width, row.height, {10, 1}},
                                       dir.path / (std::to_string(n++) + ".mp4"));
    ASSERT_TRUE(done) << done.error().to_string();
    auto* r = static_cast<zo_render::gpu::Renderer*>(slot->renderer.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->width(), row.width);
    EXPECT_EQ(r->height(), row.height);
    EXPECT_EQ(r != before, row.fresh);
    before = r;
  }
}

// The stand-in encoder announces its pid, then waits for the test before becoming ffmpeg, so that
// the trim is inside its frame loop when the stop arrives.
TEST(Trim, StopWhileEncodingKillsTheEncoderAndLeavesNoFile) {
  TempDir dir;
  fs::path pid_file = dir.path / "encoder.pid";
  fs::path go = dir.path / "go";
  fs::path tool = fake_tool(dir.path, "ffmpeg",
                            "case \"$*\" in *pipe:0*) echo $$ > " + quote(pid_file) + "; while [ ! -e " + quote(go) +
                                " ]; do sleep 0.01; done;; esac\nexec ffmpeg \"$@\"");
  FfmpegBackend b(tool, "ffprobe");
  auto asset = probed_asset(b, fx_long());
  fs::path out = dir.path / "out" / "clip.mp4";
  zo_contracts::Result<void> done;
  std::thread run([&] { done = zo_media::render::trim(b, asset, video_clip(0, 3000000), {160, 120, {30, 1}}, out); });
  while (!fs::exists(pid_file) || read_text(pid_file).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pid_t pid = std::stoi(read_text(pid_file));
  b.stop()->store(true);
  write_text(go, "");
  run.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "cancelled");
  EXPECT_EQ(done.error().message, "已停止");
  EXPECT_NE(::kill(pid, 0), 0) << "the encoder is still running";
  EXPECT_TRUE(fs::is_empty(out.parent_path()));
}

// The stand-in decoder announces its pid and then stays silent; a stop must end the trim while it
// waits for the first frame (not when the decoder gives up), and take the decoder with it.
TEST(Trim, StopWhileTheDecoderIsSilentEndsTheTrim) {
  TempDir dir;
  fs::path pid_file = dir.path / "decoder.pid";
  fs::path tool = fake_tool(dir.path, "ffmpeg",
                            "case \"$*\" in *pipe:1*) echo $$ > " + quote(pid_file) +
                                "; exec sleep 30;; esac\n"
                                "exec ffmpeg \"$@\"");
  FfmpegBackend b(tool, "ffprobe");
  auto asset = probed_asset(b, fx_long());
  fs::path out = dir.path / "out" / "clip.mp4";
  zo_contracts::Result<void> done;
  std::thread run([&] { done = zo_media::render::trim(b, asset, video_clip(0, 3000000), {160, 120, {30, 1}}, out); });
  while (!fs::exists(pid_file) || read_text(pid_file).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pid_t pid = std::stoi(read_text(pid_file));
  b.stop()->store(true);
  run.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "cancelled");
  EXPECT_NE(::kill(pid, 0), 0) << "the decoder is still running";
  EXPECT_TRUE(fs::is_empty(out.parent_path()));
}

// The sound's first pass writes beside the output, under temporary names (where the start's sweep
// of an interrupted run finds them): on either path, whether the clip is made, its encoding fails
// or a stop arrives while the first pass runs (which takes that pass with it), nothing of it is
// left there, nor in the temporary folder.
TEST(Trim, TheSoundsTemporaryFileGoesOnEveryEnd) {
  TempDir dir;
  const fs::path tmp = dir.path / "tmp";
  fs::create_directories(tmp);
  const fs::path refuse = dir.path / "refuse", fail = dir.path / "fail", hold = dir.path / "hold";
  const fs::path pid_file = dir.path / "sound.pid";
  const fs::path tool =
      fake_tool(dir.path, "ffmpeg",
                "case \"$*\" in *trim=end_frame=*) [ -e " + quote(refuse) + " ] && exit 1;; esac\n" +
                    "case \"$*\" in *\" -f nut \"*) [ -e " + quote(hold) +
                    " ] && { for a; do last=$a; done; : > \"${last#file:}\"; echo $$ > " + quote(pid_file) +
                    "; exec sleep 30; };; esac\n" + "case \"$*\" in *\" -async \"*) [ -e " + quote(fail) +
                    " ] && exit 1;; esac\nexec ffmpeg \"$@\"");
  enum class End { made, failed, stopped };
  for (const bool one_process : {true, false})
    for (const End end : {End::made, End::failed, End::stopped}) {
      SCOPED_TRACE(fmt::format("{}, end {}", one_process ? "one process" : "rendered", static_cast<int>(end)));
      FfmpegBackend b(tool, "ffprobe");
      const auto asset = probed_asset(b, fx_video());
      take_export_path(refuse, one_process);
      fs::remove(fail);
      fs::remove(hold);
      fs::remove(pid_file);
      if (end == End::failed) write_text(fail, "");
      if (end == End::stopped) write_text(hold, "");
      const fs::path out = dir.path / "out" / "clip.mp4";
      zo_contracts::Result<void> done;
      {
        zo_test::ScopedEnv temp("TMPDIR", tmp.string());
        std::thread run([&] {
          done = zo_media::render::trim(b, asset, video_clip(0, 500000), {160, 120, {10, 1}}, out);
        });
        if (end == End::stopped) {
          while (!fs::exists(pid_file) || read_text(pid_file).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          b.stop()->store(true);
        }
        run.join();
      }
      EXPECT_EQ(done.has_value(), end == End::made) << (done ? "" : done.error().to_string());
      if (end == End::stopped) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().code, "cancelled");
        EXPECT_NE(::kill(std::stoi(read_text(pid_file)), 0), 0) << "the sound's first pass is still running";
      }
      EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
      std::vector<std::string> beside;
      for (const auto& e : fs::directory_iterator(out.parent_path())) beside.push_back(e.path().filename().string());
      EXPECT_EQ(beside, end == End::made ? std::vector<std::string>{"clip.mp4"} : std::vector<std::string>{});
      fs::remove_all(dir.path / "out");
    }
}

}  // namespace

// Clips the renderer would hand on unchanged are trimmed and encoded by one ffmpeg process; every
// other clip keeps the renderer. The stand-in ffmpeg notes each command line and, once told to,
// refuses the one-process command, which sends the same clip down the rendered path: both results
// must hold the same frames (within the encoder's rounding), times, length and sound.
TEST(Trim, ClipsTheRendererLeavesAsTheyAreSkipItWithTheSameResult) {
  TempDir dir;
  const fs::path log = dir.path / "commands.txt";
  const fs::path refuse = dir.path / "refuse";
  const fs::path tool = path_switching_ffmpeg(dir.path, refuse, log);
  FfmpegBackend b(tool, "ffprobe");
  const fs::path fast = dir.path / "thirty.mp4";
  make_video(fast, 1.0, 30, 30, true);
  Clip retimed = video_clip(0, 1000000);
  retimed.retime = zo_contracts::Retime{500000, false};
  Clip photo = video_clip(0, 0);
  photo.image_duration_us = 300000;
  struct Row {
    std::string name;
    fs::path source;
    Clip clip;
    RenderProfile profile;
    bool direct;
    bool decoder = !direct;
  };
  const Row rows[] = {
      {"identity", fx_video(), video_clip(200000, 700000), {160, 120, {10, 1}}, true},
      // Frames on the output's own grid, a third of a microsecond off it in whole microseconds.
      {"on the 30/1 grid", fast, video_clip(0, 500000), {160, 120, {30, 1}}, true},
      // The in-point between two frames: it opens on the frame before it.
      {"off the frame grid", fast, video_clip(110000, 610000), {160, 120, {30, 1}}, true},
      {"the last frame held", fx_video(), video_clip(500000, 1500000), {160, 120, {10, 1}}, true},
      {"silent source", fx_silent(), video_clip(0, 400000), {160, 120, {10, 1}}, true},
      {"same rate in other terms", fx_video(), video_clip(0, 500000), {160, 120, {20, 2}}, true},
      {"other size", fx_video(), video_clip(0, 500000), {320, 240, {10, 1}}, false},
      {"other rate", fx_video(), video_clip(0, 500000), {160, 120, {25, 1}}, false},
      {"speed change", fx_video(), retimed, {160, 120, {10, 1}}, false},
      // A JPEG is decoded in this process; other stills by the decoder.
      {"photo", fx_jpeg(), photo, {160, 120, {10, 1}}, false, false},
      {"png photo", fx_png(), photo, {160, 120, {10, 1}}, false, true},
      {"rotated", fx_rotated(), video_clip(0, 500000), {120, 160, {10, 1}}, false},
  };
  auto duration = [](const fs::path& file) {
    auto out = zo_media::run_tool(
        Command{"ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()}},
        "ffprobe");
    return out ? out->stdout_bytes : "";
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto asset = probed_asset(b, row.source);
    fs::remove(log);
    fs::remove(refuse);
    const fs::path out = dir.path / (row.name + ".mp4");
    auto done = zo_media::render::trim(b, asset, row.clip, row.profile, out);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(read_text(log).find("tpad=") != std::string::npos, row.direct);
    EXPECT_EQ(read_text(log).find("pipe:1") != std::string::npos, row.decoder) << "the decoder's run";
    if (!row.direct) continue;

    write_text(refuse, "");
    const fs::path rendered = dir.path / (row.name + "-rendered.mp4");
    done = zo_media::render::trim(b, asset, row.clip, row.profile, rendered);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_NE(read_text(log).find("pipe:1"), std::string::npos) << "the rendered path did not run";
    EXPECT_EQ(streams(out), streams(rendered));
    EXPECT_EQ(duration(out), duration(rendered));
    const auto got = rgba_frames(out, row.profile.width, row.profile.height);
    const auto want = rgba_frames(rendered, row.profile.width, row.profile.height);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      std::size_t best = 0;
      for (std::size_t j = 1; j < want.size(); ++j)
        if (distance(got[i], want[j]) < distance(got[i], want[best])) best = j;
      // Both encodes round differently (up to 2.7 of 255 on average over a frame here); a
      // neighbouring frame is much further off. A repeated frame matches each of its copies.
      EXPECT_LT(distance(got[i], want[i]), 4.0);
      EXPECT_EQ(distance(got[i], want[best]), distance(got[i], want[i]));
    }
  }
}

// A JPEG photo's picture goes to the encoder once, which repeats it for the clip's frames.
TEST(Trim, AJpegPhotoIsSentOnceAndRepeatedByTheEncoder) {
  TempDir dir;
  const fs::path log = dir.path / "commands.txt";
  const fs::path tool = fake_tool(dir.path, "ffmpeg", "echo \"$*\" >> " + quote(log) + "\nexec ffmpeg \"$@\"");
  FfmpegBackend b(tool, "ffprobe");
  Clip photo = video_clip(0, 0);
  photo.image_duration_us = 300000;
  const fs::path out = dir.path / "photo.mp4";
  auto done = zo_media::render::trim(b, probed_asset(b, fx_jpeg()), photo, {160, 90, {10, 1}}, out);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_NE(read_text(log).find("-vf scale=out_color_matrix=bt601:out_range=tv,format=yuv420p,loop=loop=2:size=1 "),
            std::string::npos)
      << read_text(log);
  EXPECT_TRUE(streams(out).starts_with("video,160,90,3\n")) << streams(out);
}

// A JPEG still's frame decoded in this process is the decoder's frame within the two decoders'
// rounding of colour and chroma; a still whose record gives another turn or size than its file,
// and any other asset, are left to the decoder.
TEST(Trim, AJpegStillIsDecodedHereAsTheDecoderDecodesIt) {
  FfmpegBackend b;
  const auto jpeg = probed_asset(b, fx_jpeg());
  auto from_decoder = zo_media::render::Decoder::open(b, jpeg, 0, 0);
  ASSERT_TRUE(from_decoder) << from_decoder.error().to_string();
  auto want = from_decoder->next_frame();
  ASSERT_TRUE(want && *want) << (want ? "no frame" : want.error().to_string());
  auto decoded = zo_media::render::decoded_still(jpeg, {jpeg.info.width, jpeg.info.height});
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  const auto& got = *decoded;
  ASSERT_TRUE(got);
  ASSERT_EQ(got->pixels.size(), (*want)->pixels.size());
  EXPECT_EQ(got->time_us, (*want)->time_us);
  // 0.24 of 255 on average here: the two decoders' rounding.
  EXPECT_LT(distance(got->pixels, (*want)->pixels), 1.0);

  // For a smaller frame: at the smallest eighth of its size that still covers it, as the decoder
  // scales it.
  struct Scaled {
    zo_media::render::FrameSize asked, made;
  };
  const Scaled scaled[] = {{{80, 60}, {80, 60}}, {{100, 70}, {100, 75}}, {{40, 20}, {40, 30}}};
  for (const auto& row : scaled) {
    SCOPED_TRACE(std::to_string(row.asked.width) + "x" + std::to_string(row.asked.height));
    auto here = zo_media::render::decoded_still(jpeg, row.asked);
    ASSERT_TRUE(here && *here) << (here ? "none" : here.error().to_string());
    EXPECT_EQ((zo_media::render::FrameSize{(*here)->width, (*here)->height}), row.made);
    auto child = zo_media::render::Decoder::open(b, jpeg, 0, 0, std::nullopt, row.made);
    ASSERT_TRUE(child) << child.error().to_string();
    auto there = child->next_frame();
    ASSERT_TRUE(there && *there);
    EXPECT_EQ((*there)->width, row.made.width);
    ASSERT_EQ((*there)->pixels.size(), (*here)->pixels.size());
    EXPECT_LT(distance((*here)->pixels, (*there)->pixels), 12.0);
  }

  auto rotated = jpeg;
  rotated.info.rotation_degrees = 90;
  auto resized = jpeg;
  resized.info.width *= 2;
  struct Row {
    std::string name;
    zo_contracts::MediaAsset asset;
  };
  const Row others[] = {{"rotated", rotated},
                        {"other size", resized},
                        {"png", probed_asset(b, fx_png())},
                        {"video", probed_asset(b, fx_video())}};
  for (const auto& row : others) {
    SCOPED_TRACE(row.name);
    auto got = zo_media::render::decoded_still(row.asset, {row.asset.info.width, row.asset.info.height});
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_FALSE(*got);
  }
}

// The size a source is decoded at for the renderer: a still no larger than the output fitted, a
// video no larger than the renderer's side; anything within that as it is.
TEST(DrawnSize, AStillFittedIntoTheOutputAVideoIntoTheRenderersSide) {
  using zo_contracts::MediaKind;
  struct Row {
    MediaKind kind;
    std::uint32_t w, h;
    RenderProfile profile;
    zo_media::render::FrameSize want;
  };
  const Row rows[] = {
      {MediaKind::image, 16000, 3000, {1920, 1080, {30, 1}}, {1920, 360}},
      {MediaKind::image, 12000, 9000, {1920, 1080, {30, 1}}, {1440, 1080}},
      {MediaKind::image, 3000, 16000, {1920, 1080, {30, 1}}, {203, 1080}},  // 202.5 rounded up
      {MediaKind::image, 4032, 3024, {1080, 1920, {30, 1}}, {1080, 810}},
      {MediaKind::image, 200, 100, {160, 90, {10, 1}}, {160, 80}},
      {MediaKind::image, 160, 120, {1920, 1080, {30, 1}}, {160, 120}},
      {MediaKind::image, 100000, 2, {1920, 1080, {30, 1}}, {1920, 1}},
      {MediaKind::video, 9600, 1800, {320, 180, {10, 1}}, {8192, 1536}},
      {MediaKind::video, 3840, 2160, {1280, 720, {30, 1}}, {3840, 2160}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
    zo_contracts::MediaInfo info;
    info.kind = row.kind;
    info.width = row.w;
    info.height = row.h;
    EXPECT_EQ(zo_media::render::drawn_size(info, row.profile), row.want);
  }
}

// A picture of any size renders: a still is decoded no larger than the output fitted, a video no
// larger than the renderer's side, so a phone panorama and a 108 MP photo (JPEG, PNG, HEIC) and a
// video wider than the renderer takes each show fitted over the blurred fill on every frame.
TEST(Trim, APictureOfAnySizeIsDrawnFittedIntoTheFrame) {
  TempDir dir;
  FfmpegBackend b;
  struct Row {
    std::string name;
    const fs::path& (*source)();
    bool photo;
    std::size_t fit_w, fit_h;
    fs::path (*picture)() = nullptr;  // what ffmpeg reads for the source, where it cannot read it
  };
  const Row rows[] = {
      {"JPEG panorama", fx_panorama_jpeg, true, 320, 60},
      {"JPEG 12000x9000", fx_large_jpeg, true, 240, 180},
      {"PNG panorama", fx_panorama_png, true, 320, 60},
      {"HEIC panorama", fx_panorama_heic, true, 320, 40, fx_panorama_heic_source},
      {"video 9600x1800", fx_wide_video, false, 320, 60},
  };
  Clip photo = video_clip(0, 0);
  photo.image_duration_us = 300000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.source == fx_panorama_heic && !have_heif_enc()) continue;
    const fs::path out = dir.path / (row.name + ".mp4");
    auto done = zo_media::render::trim(b, probed_asset(b, row.source()), row.photo ? photo : video_clip(0, 300000),
                                       {320, 180, {10, 1}}, out);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(streams(out).starts_with("video,320,180,3\n")) << streams(out);
    expect_fitted(out, row.picture ? row.picture() : row.source(), 320, 180, row.fit_w, row.fit_h);
  }
}

// A still that cannot be read or drawn fails its clip with the asset and its file named in the
// details: a file that changed after it was imported, in each way a still is decoded.
TEST(Trim, AStillThatCannotBeDrawnNamesItsAssetAndFile) {
  TempDir dir;
  FfmpegBackend b;
  struct Row {
    std::string name;
    fs::path good;
  };
  std::vector<Row> rows = {{"jpeg", fx_jpeg()}, {"png", fx_png()}};
  if (have_heif_enc()) rows.push_back({"heic", fx_panorama_heic()});
  Clip photo = video_clip(0, 0);
  photo.image_duration_us = 300000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir.path / ("photo." + row.name);
    fs::copy_file(row.good, file);
    zo_contracts::MediaAsset asset = probed_asset(b, file, "photo-" + row.name);
    // Only its first bytes are left.
    fs::resize_file(file, 40);
    auto done = zo_media::render::trim(b, asset, photo, {160, 90, {10, 1}}, dir.path / (row.name + ".mp4"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "media_error");
    const std::string details = done.error().details.value_or("");
    EXPECT_TRUE(details.starts_with("asset photo-" + row.name + " (" + file.string() + ")")) << details;
  }
}
