// A frame is on screen from its own time until the next frame's, the last one until the video
// stream's own end: clips, samples and single frames that lie against a pause or a held last frame
// show, at each of their slots, the frame ffmpeg's fps filter shows there, in every container, and
// the analyses measure it there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <set>
#include <sstream>

#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_quality/quality.hpp"
#include "zo_render/timing.hpp"
#include "zo_shake/analysis.hpp"
#include "zo_temporal/temporal.hpp"
#include "zo_test/lavfi_clips.hpp"
#include "zo_test/long_frames.hpp"

namespace {

using namespace zo_test::media;
using zo_contracts::Clip;
using zo_media::FfmpegBackend;

// Output frame k of a 30 fps grid from 0, in µs.
std::int64_t slot_us(std::int64_t k) { return (k * 1'000'000 + 15) / 30; }

// The analyses see the frame on screen at each slot, the pause and the held last frame included,
// as ffmpeg's fps filter at the footage's 30 fps places them (`whole`: its frames over the whole
// file). Each analysis in a function of its own, so that one that fails leaves the others checked.

// BT.601 luma of a frame's colour, in the levels signalstats reads.
double luma(const Colour& c) { return 16 + (65.481 * c[0] + 128.553 * c[1] + 24.966 * c[2]) / 255; }

// One point a second, each at its second and measuring the frame on screen there.
void expect_each_second(const std::vector<zo_contracts::analysis::MetricPoint>& points,
                        const std::vector<Colour>& whole) {
  const std::size_t seconds = (whole.size() + 29) / 30;
  ASSERT_EQ(points.size(), seconds);
  for (std::size_t k = 0; k < seconds; ++k) {
    SCOPED_TRACE(fmt::format("second {}", k));
    EXPECT_NEAR(double(points[k].source_time_us), double(k) * 1e6, 1000);
    EXPECT_NEAR(points[k].values.at("lavfi.signalstats.YAVG"), luma(whole.at(30 * k)), 4);
  }
}

// One point for each slot, at its time.
void expect_each_slot(const std::vector<zo_contracts::analysis::MetricPoint>& points,
                      const std::vector<Colour>& whole) {
  ASSERT_EQ(points.size(), whole.size());
  for (std::size_t k = 0; k < points.size(); ++k)
    EXPECT_NEAR(double(points[k].source_time_us), double(slot_us(std::int64_t(k))), 1000) << "slot " << k;
}

// Frozen spans of a second or more: the pause, and the held last frame to the stream's end.
void expect_frozen_long_frames(const zo_contracts::analysis::QualityResult& q, std::int64_t duration_us) {
  std::vector<zo_contracts::analysis::TimeRange> frozen;
  for (const auto& issue : q.issues)
    if (issue.kind == "freeze") frozen.push_back(issue.range);
  ASSERT_EQ(frozen.size(), 2u);
  EXPECT_NEAR(double(frozen[0].start_us), double(kPauseFromUs), 1000);
  EXPECT_NEAR(double(frozen[0].end_us), double(kPauseUntilUs), 1000);
  EXPECT_NEAR(double(frozen[1].start_us), double(kHeldFromUs), 1000);
  EXPECT_EQ(frozen[1].end_us, duration_us);
}

// The frame seeks among the command lines of `log` (FfmpegBackend::frame_at's single frames).
std::size_t frame_seeks(const fs::path& log) {
  std::size_t seeks = 0;
  std::istringstream lines(fs::exists(log) ? read_text(log) : std::string());
  for (std::string line; std::getline(lines, line);) seeks += line.find("-frames:v 1 ") != std::string::npos;
  return seeks;
}

// `log`: the command lines of b's ffmpeg.
void expect_analyses_see_the_long_frames(const FfmpegBackend& b, const zo_contracts::MediaAsset& asset,
                                         const std::vector<Colour>& whole, const fs::path& dir, const fs::path& log) {
  zo_contracts::analysis::QualityOptions quality;
  quality.freeze_min_seconds = 1;
  const zo_contracts::analysis::ShakeOptions shake;
  // Twenty frames a second up to the stream's end, as ffmpeg's fps filter ends them: at the slot
  // nearest the end.
  const std::size_t shake_frames = std::size_t(std::llround(double(asset.info.duration_us) * shake.fps / 1e6));
  const std::size_t whole_seconds = std::size_t(asset.info.duration_us / 1'000'000);
  [&] {
    SCOPED_TRACE("quality");
    auto doc = zo_quality::analyze(asset, b, quality, "run", dir / "quality");
    ASSERT_TRUE(doc) << doc.error().to_string();
    const auto& q = *doc->data.get<zo_contracts::analysis::QualityResult>();
    expect_each_second(q.metrics, whole);
    expect_frozen_long_frames(q, asset.info.duration_us);
  }();
  [&] {
    SCOPED_TRACE("shake");
    auto doc = zo_shake::analysis::analyze(asset, b, shake, "run", dir / "shake");
    ASSERT_TRUE(doc) << doc.error().to_string();
    EXPECT_EQ(doc->data.get<zo_contracts::analysis::ShakeResult>()->seconds.size(), whole_seconds);
  }();
  [&] {
    SCOPED_TRACE("scene cuts");
    auto doc = zo_temporal::analyze(asset, b, {}, "run", dir / "temporal");
    ASSERT_TRUE(doc) << doc.error().to_string();
    expect_each_slot(doc->data.get<zo_contracts::analysis::TemporalResult>()->changes, whole);
  }();
  [&] {
    SCOPED_TRACE("the shared pass");
    auto collector = zo_shake::analysis::Collector::make(asset, shake);
    ASSERT_TRUE(collector) << collector.error().to_string();
    zo_media::analysis::FrameTap tap = collector->frame_tap();
    std::size_t tapped = 0;
    tap.sink = [&](std::span<const std::uint8_t>) { ++tapped; };
    const std::string scenes = *zo_temporal::filter({});
    const std::string measures = *zo_quality::filter(asset, quality);
    const std::string_view chains[] = {scenes, measures};
    auto pass = zo_media::analysis::shared_video_pass(b, asset, chains, &tap, zo_temporal::kFrameWidth);
    ASSERT_TRUE(pass) << pass.error().to_string();
    expect_each_slot(pass->chains[0].points, whole);
    expect_each_second(pass->chains[1].points, whole);
    EXPECT_EQ(tapped, shake_frames);
    ASSERT_TRUE(pass->pictures);
    EXPECT_EQ(pass->pictures->size(), whole.size());
    // The freeze checks take the pass's pictures, with no seek, and find what the seeks find.
    const std::size_t seeks = frame_seeks(log);
    auto doc = zo_quality::analyze_metadata(asset, b, quality, "run", dir / "shared-quality", pass->chains[1],
                                            &*pass->pictures);
    ASSERT_TRUE(doc) << doc.error().to_string();
    EXPECT_EQ(frame_seeks(log), seeks);
    expect_frozen_long_frames(*doc->data.get<zo_contracts::analysis::QualityResult>(), asset.info.duration_us);
    auto sought =
        zo_quality::analyze_metadata(asset, b, quality, "run", dir / "sought-quality", std::move(pass->chains[1]));
    ASSERT_TRUE(sought) << sought.error().to_string();
    EXPECT_GT(frame_seeks(log), seeks);
    EXPECT_EQ(doc->data, sought->data);
  }();
}

// Each row: where a clip lies against the pause (1–3 s) and the held last frame (4–5.5 s), in each
// container, exported by one ffmpeg process (the source's size and rate) and by the renderer
// (another size), then sampled at its first, middle and last output frame, and its middle taken
// as a single frame: every output frame as ffmpeg shows the same file through fps and trim.
// MP4 and MOV state the held frame by its sample's duration, without sound; Matroska and WebM by
// the track's length, with a sound that runs to the end and without one; FLV and WMV (ASF) by their
// stated duration, without sound; FLV and MPEG-TS (which starts at 1.4 s) with a sound to the end,
// which alone ends the held frame.
struct Footage {
  std::string container;
  bool sound;
  // WMV 8 pictures are drawn by the renderer, never by one process.
  bool one_process = true;
};
void PrintTo(const Footage& f, std::ostream* os) { *os << f.container << (f.sound ? " with sound" : ""); }
class LongFramesIn : public ::testing::TestWithParam<Footage> {};

TEST_P(LongFramesIn, EveryPathShowsTheFrameOnScreenAtEachSlot) {
  const Footage& f = GetParam();
  TempDir dir;
  const fs::path refuse = dir.path / "refuse";
  const fs::path log = dir.path / "commands.txt";
  FfmpegBackend b(path_switching_ffmpeg(dir.path, refuse, log), "ffprobe");
  const std::string container = f.sound ? f.container : f.container + "-silent";
  SCOPED_TRACE(container);
  const fs::path source = make_long_frames(dir.path, f.container, f.sound);
  // The long frames are in the file as it states them.
  const StatedFrames stated = stated_frames(source);
  ASSERT_EQ(stated.times_us.size(), 62u);
  EXPECT_NEAR(double(stated.times_us[30]), double(kPauseFromUs), 2000);
  EXPECT_NEAR(double(stated.times_us[31]), double(kPauseUntilUs), 2000);
  EXPECT_NEAR(double(stated.times_us.back()), double(kHeldFromUs), 2000);
  // Where the sound alone ends the held frame, its last AAC frame is padded to 1,024 samples.
  const double end_within = f.sound ? 1024e6 / 48000 : 2000;
  EXPECT_NEAR(double(stated.end_us), double(kStreamEndUs), end_within);

  const zo_contracts::MediaAsset asset = probed_asset(b, source);
  // The import takes the stream's true length, the held last frame included.
  EXPECT_NEAR(double(asset.info.duration_us), double(kStreamEndUs), end_within);
  // An MP4 states its mean rate (62 frames in 5.5 s); a phone's file states the rate its frames
  // come at, which sends its clips at that rate and size down the one-process path.
  zo_contracts::MediaAsset at_rate = asset;
  at_rate.info.frame_rate = zo_contracts::Rational{30, 1};

  const auto whole = reference_colours(source, 0, asset.info.duration_us);
  std::set<std::int64_t> sample_slots;
  for (const LongFrameClip& row : long_frame_clips(asset.info.duration_us)) {
    SCOPED_TRACE(row.name);
    const Clip clip = video_clip(row.in_us, row.out_us);
    const auto want = reference_colours(source, row.in_us, row.out_us);
    ASSERT_EQ(std::int64_t(want.size()), *zo_render::timing::clip_frames(clip, {64, 36, {30, 1}}));
    const std::int64_t first = std::llround(double(row.in_us) * 30 / 1e6);
    sample_slots.insert({first, first + std::int64_t(want.size()) / 2, first + std::int64_t(want.size()) - 1});

    // Each path in a function of its own, so that a path that fails leaves the others checked.
    if (f.one_process) [&] {
      SCOPED_TRACE("one process");
      take_export_path(refuse, true);
      fs::remove(log);
      const fs::path out = dir.path / fmt::format("{}-{}-one.mp4", container, row.in_us);
      auto done = zo_media::render::trim(b, at_rate, clip, {160, 90, {30, 1}}, out);
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_EQ(read_text(log).find("pipe:1"), std::string::npos) << "the rendered path ran";
      expect_frames_as(shown_colours(out), want);
    }();
    [&] {
      SCOPED_TRACE("rendered");
      take_export_path(refuse, false);
      const fs::path out = dir.path / fmt::format("{}-{}-rendered.mp4", container, row.in_us);
      auto done = zo_media::render::trim(b, asset, clip, {64, 36, {30, 1}}, out);
      ASSERT_TRUE(done) << done.error().to_string();
      expect_frames_as(shown_colours(out), want);
    }();
    [&] {
      SCOPED_TRACE("single frame");
      const std::int64_t mid = first + std::int64_t(want.size()) / 2;
      const fs::path out = dir.path / fmt::format("{}-{}-frame.jpg", container, row.in_us);
      auto done = b.frame_at(asset, slot_us(mid), 64, out);
      ASSERT_TRUE(done) << done.error().to_string();
      expect_frames_as(shown_colours(out), {whole.at(std::size_t(mid))});
    }();
  }

  [&] {
    SCOPED_TRACE("proxy");
    const fs::path out = dir.path / (container + "-proxy.mp4");
    auto proxy = b.create_proxy(asset, out, {});
    ASSERT_TRUE(proxy) << proxy.error().to_string();
    // The picture lasts as long as the record says: the held frame stays on screen until a
    // frame at or just before the record's end.
    const StatedFrames frames = stated_frames(out);
    ASSERT_FALSE(frames.times_us.empty());
    const std::int64_t latest = *std::max_element(frames.times_us.begin(), frames.times_us.end());
    EXPECT_LE(latest, proxy->duration_us + 1000);
    EXPECT_GE(latest, proxy->duration_us - 1'000'000 / 30 - 1000);
    expect_frames_as(reference_colours(out, 0, proxy->duration_us), whole);
  }();
  expect_analyses_see_the_long_frames(b, asset, whole, dir.path / (container + "-analyses"), log);
  [&] {
    SCOPED_TRACE("samples");
    zo_contracts::SampleRequest req;
    req.max_width = 64;
    req.max_height = 36;
    req.timestamps_us.emplace();
    for (const std::int64_t k : sample_slots) req.timestamps_us->push_back(slot_us(k));
    const fs::path folder = dir.path / (container + "-samples");
    auto samples = b.sample_frames(asset, req, folder);
    ASSERT_TRUE(samples) << samples.error().to_string();
    ASSERT_EQ(samples->size(), sample_slots.size());
    std::size_t i = 0;
    for (const std::int64_t k : sample_slots) {
      const auto& s = (*samples)[i++];
      SCOPED_TRACE(s.requested_time_us);
      // The frame on screen: the latest at or before the time.
      EXPECT_LE(s.source_time_us, s.requested_time_us + 16'666);
      expect_frames_as(shown_colours(s.image_path), {whole.at(std::size_t(k))});
    }
  }();
}

INSTANTIATE_TEST_SUITE_P(Containers, LongFramesIn,
                         ::testing::Values(Footage{"mp4", false}, Footage{"mov", false}, Footage{"mkv", true},
                                           Footage{"webm", true}, Footage{"mkv", false}, Footage{"webm", false},
                                           Footage{"flv", false}, Footage{"flv", true},
                                           Footage{"ts", true}, Footage{"wmv", false, false}),
                         [](const ::testing::TestParamInfo<Footage>& p) {
                           return p.param.container + (p.param.sound ? "_with_sound" : "");
                         });

// What a stream states of itself (its length, an estimated one, its frames' rate), by which the
// frames on screen end and are placed, is the import's probe's reading when it ran in this process:
// the work after it runs no ffprobe of its own for it and reads what such an ffprobe reads, in
// every container; a file changed after the probe is read again. Either reading is one ffprobe.
TEST(LongFrames, TheImportsProbeIsTheReadingOfWhatTheStreamStates) {
  TempDir dir;
  const fs::path log = dir.path / "probes.txt";
  // Each backend its own ffprobe, so that none is answered from another's reading.
  int made = 0;
  const auto probe_tool = [&](const std::string& logging) {
    return fake_tool(dir.path, fmt::format("ffprobe-{}", ++made), logging + "exec ffprobe \"$@\"");
  };
  const auto expect_same = [](const zo_media::StatedVideoStream& got, const zo_media::StatedVideoStream& alone) {
    EXPECT_EQ(got.duration_us, alone.duration_us);
    EXPECT_EQ(got.rate, alone.rate);
    EXPECT_EQ(got.estimated, alone.estimated);
  };
  const std::pair<std::string, bool> rows[] = {{"mp4", false}, {"mov", false}, {"mkv", true},  {"webm", true},
                                               {"mkv", false}, {"webm", false}, {"flv", false}, {"flv", true},
                                               {"ts", true},   {"wmv", false}};
  for (const auto& [container, sound] : rows) {
    SCOPED_TRACE(container + (sound ? " with sound" : ""));
    const fs::path source = make_long_frames(dir.path, container, sound);
    const FfmpegBackend alone("ffmpeg", probe_tool(""));
    const auto read_alone = zo_media::stated_video_stream(alone, source);
    ASSERT_TRUE(read_alone) << read_alone.error().to_string();

    const FfmpegBackend b("ffmpeg", probe_tool("echo \"$*\" >> " + quote(log) + "\n"));
    ASSERT_TRUE(b.probe(source));
    fs::remove(log);
    const auto got = zo_media::stated_video_stream(b, source);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_FALSE(fs::exists(log)) << read_text(log);
    expect_same(*got, *read_alone);

    // Replaced after its probe by a copy that ends at the pause.
    if (container != "mp4") continue;
    const fs::path shorter = dir.path / "shorter.mp4";
    sh("ffmpeg -hide_banner -nostdin -y -v error -i " + quote(source) + " -c copy -t 2 " + quote(shorter));
    fs::rename(shorter, source);
    const auto again = zo_media::stated_video_stream(b, source);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE(fs::exists(log));
    const auto again_alone = zo_media::stated_video_stream(FfmpegBackend("ffmpeg", probe_tool("")), source);
    ASSERT_TRUE(again_alone) << again_alone.error().to_string();
    expect_same(*again, *again_alone);
    EXPECT_LT(again->duration_us.value_or(0), read_alone->duration_us.value_or(0));
  }

  // An MP4 whose track sums its frames in decode order (3 s) while a B-frame shown last is on
  // screen until 7.6 s: read alone or by the import's probe, the stream lasts until then, each by
  // one ffprobe of the file.
  const fs::path paused = dir.path / "paused.mp4";
  sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=160x120:rate=10:duration=3 -pix_fmt yuv420p "
     "-vf \"setpts='if(gte(N,29),(N-29+75)/10/TB,PTS)'\" -c:v libx264 -bf 2 -fps_mode vfr -t 7.6 " +
     quote(paused));
  const auto runs = [&] {
    const std::string text = read_text(log);
    fs::remove(log);
    return std::count(text.begin(), text.end(), '\n');
  };
  fs::remove(log);
  const auto alone =
      zo_media::stated_video_stream(FfmpegBackend("ffmpeg", probe_tool("echo \"$*\" >> " + quote(log) + "\n")), paused);
  ASSERT_TRUE(alone) << alone.error().to_string();
  EXPECT_EQ(alone->duration_us, 7'600'000);
  EXPECT_EQ(runs(), 1);
  const FfmpegBackend imported("ffmpeg", probe_tool("echo \"$*\" >> " + quote(log) + "\n"));
  const auto probed = imported.probe(paused);
  ASSERT_TRUE(probed) << probed.error().to_string();
  EXPECT_EQ(probed->duration_us, 7'600'000);
  EXPECT_EQ(runs(), 1);
  const auto read = zo_media::stated_video_stream(imported, paused);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->duration_us, 7'600'000);
  EXPECT_EQ(runs(), 0);
}

// Containers whose packets state no length of their own (MPEG-TS, FLV, NUT; Matroska's blocks
// without sound) end the frame before a pause at its own time, and AVI, whose times count frames,
// writes the pause as empty chunks: a clip that lies in, against or after the pause shows the frame
// on screen at each slot on both export paths, as ffmpeg's fps filter does.
TEST(LongFrames, APauseHoldsItsFrameWhereThePacketsStateNoLength) {
  TempDir dir;
  const fs::path refuse = dir.path / "refuse";
  const fs::path log = dir.path / "commands.txt";
  FfmpegBackend b(path_switching_ffmpeg(dir.path, refuse, log), "ffprobe");
  const fs::path silent = make_long_frames(dir.path, "mkv", false);
  for (const std::string container : {"ts", "flv", "nut", "avi"}) {
    SCOPED_TRACE(container);
    const fs::path source = dir.path / ("paused." + container);
    // AVI counts frames: the pause is written as empty chunks, its pictures in MPEG-4 video.
    const std::string codec = container == "avi" ? " -c:v mpeg4 -q:v 2 -fps_mode vfr " : " -c copy ";
    sh("ffmpeg -hide_banner -nostdin -y -v error -i " + quote(silent) + codec + quote(source));
    const StatedFrames stated = stated_frames(source);
    ASSERT_EQ(stated.times_us.size(), 62u);
    EXPECT_NEAR(double(stated.times_us[31] - stated.times_us[30]), double(kPauseUntilUs - kPauseFromUs), 2000);
    const zo_contracts::MediaAsset asset = probed_asset(b, source);
    zo_contracts::MediaAsset at_rate = asset;
    at_rate.info.frame_rate = zo_contracts::Rational{30, 1};
    std::vector<LongFrameClip> clips = long_frame_clips(asset.info.duration_us);
    clips.push_back({"after the pause", 3'200'000, 3'800'000});
    for (const LongFrameClip& row : clips) {
      if (row.out_us > kHeldFromUs) continue;
      SCOPED_TRACE(row.name);
      const Clip clip = video_clip(row.in_us, row.out_us);
      const auto want = reference_colours(source, row.in_us, row.out_us);
      for (const bool one_process : {true, false}) {
        SCOPED_TRACE(one_process ? "one process" : "rendered");
        take_export_path(refuse, one_process);
        const fs::path out = dir.path / fmt::format("{}-{}-{}.mp4", container, row.in_us, one_process);
        auto done = one_process ? zo_media::render::trim(b, at_rate, clip, {160, 90, {30, 1}}, out)
                                : zo_media::render::trim(b, asset, clip, {64, 36, {30, 1}}, out);
        ASSERT_TRUE(done) << done.error().to_string();
        expect_frames_as(shown_colours(out), want);
      }
    }
  }
  // A long GOP (one key frame at the start): a seek into the pause lands on that key frame, and
  // the 2,500 packets before the pause all come before the first after it.
  SCOPED_TRACE("a long GOP in NUT");
  const fs::path long_gop = dir.path / "long-gop.nut";
  sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i \"color=black:size=160x90:rate=100:duration=28,"
     "format=rgb24,geq=r='mod(N*53,256)':g='mod(N*101+80,256)':b='mod(N*29+160,256)'\" -vf "
     "\"select='lt(n,2500)+gte(n,2700)'\" -fps_mode vfr -c:v libx264 -preset ultrafast -g 100000 "
     "-keyint_min 100000 -sc_threshold 0 -pix_fmt yuv420p -an " +
     quote(long_gop));
  const zo_contracts::MediaAsset asset = probed_asset(b, long_gop);
  zo_contracts::MediaAsset at_rate = asset;
  at_rate.info.frame_rate = zo_contracts::Rational{100, 1};
  const Clip clip = video_clip(25'500'000, 26'500'000);
  for (const bool one_process : {true, false}) {
    SCOPED_TRACE(one_process ? "one process" : "rendered");
    take_export_path(refuse, one_process);
    const fs::path out = dir.path / fmt::format("long-gop-{}.mp4", one_process);
    const zo_contracts::RenderProfile profile =
        one_process ? zo_contracts::RenderProfile{160, 90, {100, 1}} : zo_contracts::RenderProfile{64, 36, {30, 1}};
    auto done = zo_media::render::trim(b, one_process ? at_rate : asset, clip, profile, out);
    ASSERT_TRUE(done) << done.error().to_string();
    expect_frames_as(shown_colours(out),
                     reference_colours(long_gop, clip.source_in_us, clip.source_out_us, profile.frame_rate.num));
  }
}

}  // namespace
