/*
 * Runs the video analyses with the installed ffmpeg on small clips and checks the metric points,
 * their times, the pictures handed to a sink and the errors of a failed run. Each test first
 * probes its clip into an asset, because the passes take that asset next to the backend. The same
 * filter chains go through the single, paired, frame-tapping and shared passes, so one expectation
 * can be held against several roads. The stop flag belongs to the backend and is not cleared here,
 * so the test that sets it does so after its normal run.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_media;
using namespace zo_test::media;

// The info comes from a real probe, since the time checks below compare its start_time_us. The
// probe's result is dereferenced directly, so the clip must be one that ffprobe can read.
zo_contracts::MediaAsset asset_of(const FfmpegBackend& b, const fs::path& p) {
  zo_contracts::MediaAsset a;
  a.id = "a";
  a.source_path = p.string();
  a.info = *b.probe(p);
  return a;
}

TEST(AnalysisPass, SingleChainPointsPerFrame) {
  FfmpegBackend b;
  auto a = asset_of(b, fx_video());
  auto r = analysis::video_metadata(b, a, "signalstats");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->points.size(), 10u);
  for (std::size_t i = 0; i < r->points.size(); ++i) {
    SCOPED_TRACE(i);
    // Frames stand 100000 us apart, that is 10 fps: point 3 is expected at 300000.
    EXPECT_EQ(r->points[i].source_time_us, static_cast<std::int64_t>(i) * 100000);
    EXPECT_EQ(r->points[i].values.count("lavfi.signalstats.YAVG"), 1u);
  }
  EXPECT_FALSE(r->log.empty());
}

TEST(AnalysisPass, PairedChainsShareOneDecode) {
  FfmpegBackend b;
  auto a = asset_of(b, fx_video());
  auto r = analysis::paired_video_metadata(b, a, "scdet=threshold=10", "signalstats");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->first.points.size(), 10u);
  EXPECT_EQ(r->second.points.size(), 10u);
  // Each half must hold the metric of its own chain, scdet's score in first and signalstats'
  // brightness in second, so swapped outputs would fail here.
  EXPECT_EQ(r->first.points[3].values.count("lavfi.scd.score"), 1u);
  EXPECT_EQ(r->second.points[3].values.count("lavfi.signalstats.YAVG"), 1u);
  EXPECT_EQ(r->first.log, r->second.log);
}

TEST(AnalysisPass, FramesReachTheSinkInOrder) {
  FfmpegBackend b;
  auto a = asset_of(b, fx_video());
  std::size_t frames = 0, bad_size = 0;
  analysis::FrameTap tap;
  tap.width = 32;
  tap.height = 24;
  tap.fps = 5;
  tap.sink = [&](std::span<const std::uint8_t> f) {
    ++frames;
    // A picture holds one byte a pixel, so 32 by 24 gives 768 bytes. Wrong sizes are only counted
    // inside the callback and checked once the pass is over.
    if (f.size() != 32 * 24) ++bad_size;
  };
  auto r = analysis::paired_video_metadata_with_frames(b, a, "signalstats", "signalstats", tap);
  ASSERT_TRUE(r) << r.error().to_string();
  // Ten frames at 10 fps last one second, so a tap at 5 fps gets five pictures, while the metric
  // chains still see all ten frames.
  EXPECT_EQ(frames, 5u);
  EXPECT_EQ(bad_size, 0u);
  EXPECT_EQ(r->first.points.size(), 10u);

  // The flag is set before the next pass begins, so that pass must fail as cancelled without
  // handing over a single picture. The new sink counts into its own variable to show this.
  b.stop()->store(true);
  std::size_t after = 0;
  tap.sink = [&](std::span<const std::uint8_t>) { ++after; };
  auto stopped = analysis::paired_video_metadata_with_frames(b, a, "signalstats", "signalstats", tap);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "cancelled");
  EXPECT_EQ(after, 0u);
  auto single = analysis::video_metadata(b, a, "signalstats");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().code, "cancelled");
}

// Every pass times its frames as the clips do, from the stream's start rather than from the first
// decoded frame, whatever the container's own start: in a file whose first frame comes one frame
// late, the first point stands at that frame and the cut at 2.04 s, where ffmpeg's scdet finds it
// on the file's own time; in the containers that start later, at 0 and 2 s.
TEST(AnalysisPass, TimesAreTheFilesOwn) {
  // start_us is the container's start as the probe reports it; first_us and cut_us are the
  // expected point times, which leave that start out. In the first MPEG-TS row a cut at 3.44 s on
  // the container's clock is expected at 2000000.
  struct Row {
    const char* name;
    const fs::path& file;
    std::int64_t start_us;
    std::int64_t first_us;
    std::int64_t cut_us;
  };
  const Row rows[] = {
      {"AVI starting at 0", fx_late_first_frame(), 0, 40'000, 2'040'000},
      {"MPEG-TS", fx_late_first_frame_ts(), 1'440'000, 0, 2'000'000},
      {"MPEG-TS with a late clock", fx_late_clock_ts(), 31'440'000, 0, 2'000'000},
      {"MP4 written with an offset", fx_late_first_frame_offset(), 1'040'000, 0, 2'000'000},
  };
  FfmpegBackend b;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = asset_of(b, row.file);
    // Ends the test if the clip lacks the start its row is about, since the times below would then
    // prove nothing.
    ASSERT_EQ(a.info.start_time_us, row.start_us);
    analysis::FrameTap tap;
    tap.sink = [](std::span<const std::uint8_t>) {};
    tap.width = 32;
    tap.height = 18;
    tap.fps = 5;
    constexpr std::string_view kScenes = "scdet=threshold=10";
    const std::string_view one[] = {kScenes};
    // Brings the paired results to the type of the single pass: the half that ran kScenes is kept
    // and an error goes through unchanged. This works only while kScenes is passed as the first
    // chain.
    auto first_of = [](auto r) -> zo_contracts::Result<analysis::VideoMetadata> {
      if (!r) return std::unexpected(r.error());
      return std::move(r->first);
    };
    auto chain_of = [](auto r) -> zo_contracts::Result<analysis::VideoMetadata> {
      if (!r) return std::unexpected(r.error());
      return std::move(r->chains.front());
    };
    const std::vector<std::pair<std::string, zo_contracts::Result<analysis::VideoMetadata>>> passes = {
        {"one chain", analysis::video_metadata(b, a, kScenes)},
        {"two chains", first_of(analysis::paired_video_metadata(b, a, kScenes, "signalstats"))},
        {"two chains and frames",
         first_of(analysis::paired_video_metadata_with_frames(b, a, kScenes, "signalstats", tap))},
        {"one chain and pictures", chain_of(analysis::shared_video_pass(b, a, one, nullptr, 160u))},
    };
    for (const auto& [label, pass] : passes) {
      SCOPED_TRACE(label);
      ASSERT_TRUE(pass) << pass.error().to_string();
      ASSERT_FALSE(pass->points.empty());
      EXPECT_EQ(pass->points.front().source_time_us, row.first_us);
      // A point without a score counts as 0. If no point had one, max_element would return the
      // first point, whose time differs from cut_us in every row, so the check would still fail.
      auto score = [](const zo_contracts::analysis::MetricPoint& p) {
        auto it = p.values.find("lavfi.scd.score");
        return it == p.values.end() ? 0.0 : it->second;
      };
      auto top = std::max_element(pass->points.begin(), pass->points.end(),
                                  [&](const auto& x, const auto& y) { return score(x) < score(y); });
      EXPECT_EQ(top->source_time_us, row.cut_us);
    }
  }
}

TEST(AnalysisPass, FailuresUseTheirLabels) {
  FfmpegBackend b;
  auto a = asset_of(b, fx_video());
  // A filter name ffmpeg does not know makes the run itself fail. The two paired passes share one
  // label in their message, and the single pass has its own.
  auto bad = analysis::paired_video_metadata(b, a, "nosuchfilter", "signalstats");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "ffmpeg shared video analysis 执行失败");
  analysis::FrameTap tap{[](std::span<const std::uint8_t>) {}, 16, 16, 5};
  auto bad_frames = analysis::paired_video_metadata_with_frames(b, a, "nosuchfilter", "signalstats", tap);
  ASSERT_FALSE(bad_frames);
  EXPECT_EQ(bad_frames.error().code, "media_error");
  EXPECT_EQ(bad_frames.error().message, "ffmpeg shared video analysis 执行失败");
  auto single = analysis::video_metadata(b, a, "nosuchfilter");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message, "ffmpeg video analysis 执行失败");
}

}  // namespace
