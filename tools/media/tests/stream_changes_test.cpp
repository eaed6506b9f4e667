// A stream that changes part way (its picture's size, its sound's rate or layout): ffmpeg sets its
// filter graph up again there. The sound of every path lands where ffmpeg's own decode of the
// source has it, after every change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sstream>

#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/gray_frame.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_render/timing.hpp"
#include "zo_test/changing_streams.hpp"
#include "zo_test/stamped_sound.hpp"

namespace stream_changes {
namespace {

using namespace zo_test::media;
using zo_contracts::Clip;
using zo_media::FfmpegBackend;

class ChangingStream : public ::testing::TestWithParam<Changing> {};

// The clip's frames at 30 fps, in µs, halves up.
std::int64_t clip_length_us(const Clip& clip, const zo_contracts::RenderProfile& profile) {
  return (*zo_render::timing::clip_frames(clip, profile) * 1'000'000 + 15) / 30;
}

// A clip exported from the changing file: its sound lasts as long as the clip, with every burst
// where the source has it.
void expect_clip_sound(const fs::path& out, const Clip& clip, const zo_contracts::RenderProfile& profile,
                       const std::vector<std::int64_t>& heard) {
  const Played sound = played(out);
  // The sound ends with the clip, to within the encoder's frame of 1,024 samples.
  const std::int64_t length_us = clip_length_us(clip, profile);
  EXPECT_NEAR(double(sound.length_us), double(length_us), 1024.0 * 1e6 / 48000);
  expect_bursts_at(sound.bursts, within(heard, clip.source_in_us, clip.source_out_us));
}

// Each file's clips, from inside its first part and from after its first change to its end, each
// exported by one ffmpeg process (at the file's first size and rate) and by the renderer, the four
// joined as the export joins them, the first clip played twice as fast and joined, and the file's
// proxy: every burst where the source has it, within 40 ms, each clip as long as its frames and its
// sound as long.
TEST_P(ChangingStream, EveryPathPlacesTheSoundWhereTheSourceHasIt) {
  const Changing& c = GetParam();
  TempDir dir;
  const fs::path refuse = dir.path / "refuse";
  const fs::path log = dir.path / "commands.txt";
  FfmpegBackend b(path_switching_ffmpeg(dir.path, refuse, log), "ffprobe");
  const fs::path source = make_changing(dir.path, c);
  zo_contracts::MediaAsset asset = probed_asset(b, source);
  // The rate its frames come at, which sends a clip at the file's size down the one-process path.
  asset.info.frame_rate = zo_contracts::Rational{30, 1};
  const std::vector<std::int64_t> heard = source_bursts(source, asset.info.start_time_us);
  ASSERT_EQ(heard.size(), 2 * c.parts.size()) << ::testing::PrintToString(heard);

  const zo_contracts::RenderProfile profile{320, 240, {30, 1}};
  struct Row {
    const char* name;
    Clip clip;
    bool one_process;
  };
  const Clip first = video_clip(300'000, asset.info.duration_us);
  const Clip after_change = video_clip(kPartUs + 300'000, asset.info.duration_us);
  const Row rows[] = {{"one process", first, true},
                      {"rendered", first, false},
                      {"in-point after the change, one process", after_change, true},
                      {"in-point after the change, rendered", after_change, false}};
  std::vector<zo_contracts::VideoSegment> segments;
  std::vector<std::int64_t> joined_bursts;
  std::int64_t timeline_us = 0, joined_us = 0, timeline_frames = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path out = dir.path / fmt::format("clip-{}.mp4", segments.size());
    take_export_path(refuse, row.one_process);
    fs::remove(log);
    auto done = zo_media::render::trim(b, asset, row.clip, profile, out);
    ASSERT_TRUE(done) << done.error().to_string();
    if (row.one_process) {
      EXPECT_EQ(read_text(log).find("pipe:1"), std::string::npos) << "the rendered path ran";
    }
    expect_clip_sound(out, row.clip, profile, heard);
    const std::int64_t length_us = clip_length_us(row.clip, profile);
    for (const std::int64_t t : within(heard, row.clip.source_in_us, row.clip.source_out_us))
      joined_bursts.push_back(timeline_us + t);
    // Joined by the length its probe gives, as the export joins it.
    auto probed = b.probe(out);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->duration_us, length_us) << "the clip's length";
    segments.push_back({out, probed->duration_us});
    joined_us += probed->duration_us;
    timeline_us += length_us;
    timeline_frames += *zo_render::timing::clip_frames(row.clip, profile);
  }
  [&] {
    SCOPED_TRACE("joined");
    const fs::path joined = dir.path / "joined.mp4";
    auto done = b.assemble_video(segments, profile, joined, {});
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(picture_count(joined), timeline_frames) << "the timeline's length";
    const Played sound = played(joined);
    EXPECT_NEAR(double(sound.length_us), double(joined_us), 1024.0 * 1e6 / 48000) << "the timeline's length";
    expect_bursts_at(sound.bursts, joined_bursts);
  }();
  [&] {
    SCOPED_TRACE("played twice as fast, joined");
    Clip faster = first;
    faster.retime = zo_contracts::Retime{(first.source_out_us - first.source_in_us) / 2, false};
    const fs::path out = dir.path / "faster.mp4";
    auto done = zo_media::render::trim(b, asset, faster, profile, out);
    ASSERT_TRUE(done) << done.error().to_string();
    auto probed = b.probe(out);
    ASSERT_TRUE(probed);
    const fs::path joined = dir.path / "faster-joined.mp4";
    auto joined_done = b.assemble_video({{out, probed->duration_us}, {out, probed->duration_us}}, profile, joined, {});
    ASSERT_TRUE(joined_done) << joined_done.error().to_string();
    std::vector<std::int64_t> halved;
    const std::vector<std::int64_t> want = within(heard, first.source_in_us, first.source_out_us);
    for (const std::int64_t t : want) halved.push_back(t / 2);
    for (const std::int64_t t : want) halved.push_back(t / 2 + probed->duration_us);
    expect_bursts_at(played_bursts(joined), halved);
  }();
  [&] {
    SCOPED_TRACE("proxy");
    const fs::path out = dir.path / "proxy.mp4";
    auto proxy = b.create_proxy(asset, out, {});
    ASSERT_TRUE(proxy) << proxy.error().to_string();
    expect_bursts_at(played_bursts(out), within(heard, 0, asset.info.duration_us));
  }();
}

INSTANTIATE_TEST_SUITE_P(Files, ChangingStream, ::testing::ValuesIn(changing_files()), changing_name);

class StampedSound : public ::testing::TestWithParam<Stamped> {};

// A file whose sound lies where its stamps put it (a hole, a jump, a late start, an overlap at a
// join, a clock that wraps, stamps that stray by the jitter of a capture), cut from its in-point
// (seconds past a key frame in files whose key frames lie far apart) to its out-point by each
// export path, the two joined as the export joins
// them, and its proxy (the same for every in-point): at every mark the click plays with its white frame, within 40 ms,
// and no click plays elsewhere; a steady tone plays on without a break.
TEST_P(StampedSound, EveryPathPlaysTheSoundAtItsStamps) {
  const Stamped& s = GetParam();
  TempDir dir;
  const fs::path refuse = dir.path / "refuse";
  const fs::path log = dir.path / "commands.txt";
  FfmpegBackend b(path_switching_ffmpeg(dir.path, refuse, log), "ffprobe");
  const fs::path source = make_stamped(dir.path, s);
  zo_contracts::MediaAsset asset = probed_asset(b, source);
  asset.info.frame_rate = zo_contracts::Rational{30, 1};
  const std::vector<std::int64_t> marks = s.marks_us();
  const zo_contracts::RenderProfile profile{320, 240, {30, 1}};
  const Clip cut = video_clip(s.in_us, s.out_us.value_or(asset.info.duration_us));
  std::vector<zo_contracts::VideoSegment> segments;
  std::vector<std::int64_t> joined_marks;
  std::int64_t joined_us = 0;
  for (const bool one_process : {true, false}) {
    SCOPED_TRACE(one_process ? "one process" : "rendered");
    const fs::path out = dir.path / fmt::format("clip-{}.mp4", segments.size());
    take_export_path(refuse, one_process);
    fs::remove(log);
    auto done = zo_media::render::trim(b, asset, cut, profile, out);
    ASSERT_TRUE(done) << done.error().to_string();
    if (one_process) {
      EXPECT_EQ(read_text(log).find("pipe:1"), std::string::npos) << "the rendered path ran";
    }
    expect_marks_in_sync(out, within(marks, cut.source_in_us, cut.source_out_us));
    expect_tone_unbroken(s, out);
    auto probed = b.probe(out);
    ASSERT_TRUE(probed);
    for (const std::int64_t t : within(marks, cut.source_in_us, cut.source_out_us))
      joined_marks.push_back(joined_us + t);
    segments.push_back({out, probed->duration_us});
    joined_us += probed->duration_us;
  }
  [&] {
    SCOPED_TRACE("joined");
    const fs::path joined = dir.path / "joined.mp4";
    auto done = b.assemble_video(segments, profile, joined, {});
    ASSERT_TRUE(done) << done.error().to_string();
    expect_marks_in_sync(joined, joined_marks);
  }();
  if (s.in_us > 0) return;
  [&] {
    SCOPED_TRACE("proxy");
    const fs::path out = dir.path / "proxy.mp4";
    auto proxy = b.create_proxy(asset, out, {});
    ASSERT_TRUE(proxy) << proxy.error().to_string();
    expect_marks_in_sync(out, within(marks, 0, asset.info.duration_us));
    expect_tone_unbroken(s, out);
  }();
}

INSTANTIATE_TEST_SUITE_P(Files, StampedSound, ::testing::ValuesIn(stamped_files()), stamped_name);

}  // namespace
}  // namespace stream_changes

namespace size_changes {
namespace {

using namespace zo_test::media;
using zo_media::FfmpegBackend;

// A recording whose picture changes size at 2 s: 4 s at 30 fps, 320x240 then 256x144, every frame
// with its number in binary in a band at the top (seven blocks, white where the bit is set), drawn
// before the second part is scaled down, so that a picture is told by its band whatever its size.
struct Resized {
  std::string file;
  std::string codec;
};
void PrintTo(const Resized& r, std::ostream* os) { *os << r.file; }

constexpr int kBits = 7;
constexpr int kRate = 30;

fs::path make_resized(const fs::path& dir, const Resized& r) {
  std::string band = "drawbox=x=0:y=0:w=iw:h=24:color=black:t=fill";
  for (int b = 0; b < kBits; ++b)
    band += fmt::format(",drawbox=x={0}*iw/{1}:y=0:w=iw/{1}+1:h=24:color=white:t=fill:enable='mod(floor(n/{2}),2)'", b,
                        kBits, 1 << b);
  std::string list;
  const char* sizes[] = {"320:240", "256:144"};
  for (int i = 0; i < 2; ++i) {
    const fs::path part = dir / fmt::format("{}-{}.mkv", r.file, i);
    sh(
        fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=320x240:rate={}:duration=4 "
                    "-vf \"{},trim=start_frame={}:end_frame={},setpts=PTS-STARTPTS,scale={}\" -pix_fmt yuv420p {} {}",
                    kRate, band, 60 * i, 60 * (i + 1), sizes[i], r.codec, quote(part)));
    list += "file " + quote(part) + "\n";
  }
  const fs::path listed = dir / (r.file + ".txt");
  write_text(listed, list);
  const fs::path out = dir / r.file;
  sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f concat -safe 0 -i {} -c copy {}", quote(listed),
                 quote(out)));
  return out;
}

// The number a picture's band shows.
std::optional<int> band_number(const fs::path& jpeg) {
  auto image = zo_media::decode_gray_jpeg(read_text(jpeg));
  EXPECT_TRUE(image) << jpeg;
  if (!image) return std::nullopt;
  int n = 0;
  for (int b = 0; b < kBits; ++b) {
    const std::size_t x = (2 * b + 1) * image->width / (2 * kBits);
    if (image->pixels[8 * image->width + x] > 128) n |= 1 << b;
  }
  return n;
}

// ffmpeg's own frames of the file, their times on the time axis, in the order it shows them: the
// n-th is the frame the band numbers n.
std::vector<std::int64_t> ffmpeg_frame_times(const fs::path& file, std::int64_t start_us) {
  auto out =
      zo_media::run_tool(zo_basics::Command{"ffprobe",
                                            {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "frame=best_effort_timestamp_time", "-of", "csv=p=0", file.string()}},
                         "ffprobe");
  EXPECT_TRUE(out) << out.error().to_string();
  std::vector<std::int64_t> times;
  if (!out) return times;
  std::istringstream lines(out->stdout_bytes);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) times.push_back(std::llround(std::stod(line) * 1e6) - start_us);
  return times;
}

// The number of the frame on screen at `t`: the latest whose own time lies less than half a frame
// after it.
int on_screen(const std::vector<std::int64_t>& frames, std::int64_t t) {
  int n = 0;
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (2 * kRate * (frames[i] - t) < 1'000'000) n = static_cast<int>(i);
  return n;
}

class SizeChange : public ::testing::TestWithParam<Resized> {};

// Samples on both sides of the change, one just before it, each time's picture is ffmpeg's frame
// on screen at that time and its record states that frame's time; a frame taken alone shows the
// same picture.
TEST_P(SizeChange, EverySampleShowsTheFrameOnScreenAtItsTime) {
  TempDir dir;
  FfmpegBackend b;
  const fs::path source = make_resized(dir.path, GetParam());
  const zo_contracts::MediaAsset asset = probed_asset(b, source);
  const std::vector<std::int64_t> frames = ffmpeg_frame_times(source, asset.info.start_time_us);
  ASSERT_EQ(frames.size(), 120u);
  // Close times, read in one pass across the change; times far apart, the later one after the
  // change (sought where a key frame lies between); and times spaced more than a pass's start apart,
  // read on or sought by the key frames between (one at each part's start with sparse key frames).
  const std::vector<std::int64_t> sets[] = {{310'000, 1'240'000, 1'940'000, 2'210'000, 2'870'000, 3'620'000},
                                            {310'000, 3'620'000},
                                            {150'000, 2'450'000, 3'900'000}};
  int n = 0;
  for (const std::vector<std::int64_t>& times : sets) {
    zo_contracts::SampleRequest req;
    req.interval_us = 1'000'000;
    req.max_width = 320;
    req.max_height = 240;
    req.timestamps_us = times;
    auto samples = b.sample_frames(asset, req, dir.path / fmt::format("samples-{}", ++n), {});
    ASSERT_TRUE(samples) << samples.error().to_string();
    ASSERT_EQ(samples->size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
      SCOPED_TRACE(fmt::format("set {} at {} µs", n, times[i]));
      const auto& s = (*samples)[i];
      const int want = on_screen(frames, times[i]);
      EXPECT_EQ(s.requested_time_us, times[i]);
      EXPECT_EQ(band_number(s.image_path), want) << "the sample's picture";
      EXPECT_EQ(s.source_time_us, frames[std::size_t(want)]) << "the sample's stated frame";
      const fs::path single = dir.path / fmt::format("frame-at-{}-{}.jpg", n, i);
      auto taken = b.frame_at(asset, times[i], 320, single);
      ASSERT_TRUE(taken) << taken.error().to_string();
      EXPECT_EQ(band_number(single), want) << "frame_at's picture";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, SizeChange,
                         ::testing::Values(Resized{"resized.mkv", "-c:v libx264 -preset ultrafast -g 15"},
                                           Resized{"resized.ts", "-c:v libx264 -preset ultrafast -g 15"},
                                           Resized{"resized.webm", "-c:v libvpx-vp9 -deadline realtime -g 15"},
                                           Resized{"sparse_keys.mkv", "-c:v libx264 -preset ultrafast -g 250"},
                                           Resized{"sparse_keys.ts", "-c:v libx264 -preset ultrafast -g 250"}),
                         [](const ::testing::TestParamInfo<Resized>& p) {
                           std::string name = p.param.file;
                           for (char& ch : name)
                             if (ch == '.') ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace size_changes
