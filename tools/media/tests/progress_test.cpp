// Progress told while the long passes run: ffmpeg's own report read in the pieces it arrives in, and
// the shares that proxies, frame sampling, clip trims, the join and the music mix tell as they go; a
// stop still ends a trim.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/ffmpeg_progress.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_test::media;
using zo_contracts::ProgressSink;
using zo_media::FfmpegBackend;
using zo_media::FfmpegProgress;

// The shares a sink heard, from whichever thread told them.
struct Heard {
  std::mutex mutex;
  std::vector<double> shares;
  std::function<void()> also;

  ProgressSink sink() {
    return ProgressSink([this](double share) {
      {
        std::lock_guard lock(mutex);
        shares.push_back(share);
      }
      if (also) also();
    });
  }
  std::vector<double> all() {
    std::lock_guard lock(mutex);
    return shares;
  }
};

// Rising shares within (0, 1], at least one of them before the end.
void expect_moving_to_the_end(const std::vector<double>& shares) {
  ASSERT_FALSE(shares.empty());
  for (std::size_t i = 0; i < shares.size(); ++i) {
    EXPECT_GT(shares[i], i == 0 ? 0.0 : shares[i - 1]) << "share " << i;
    EXPECT_LE(shares[i], 1.0) << "share " << i;
  }
  EXPECT_LT(shares.front(), 1.0) << "nothing was told before the end";
  EXPECT_DOUBLE_EQ(shares.back(), 1.0);
}

// The asset's first `out_us` as a clip.
zo_contracts::Clip clip_of(const zo_contracts::MediaAsset& asset, std::int64_t out_us) {
  zo_contracts::Clip clip;
  clip.id = "c1";
  clip.asset_id = asset.id;
  clip.source_out_us = out_us;
  return clip;
}

TEST(FfmpegProgress, ReadsPositionsAndTheEndFromPiecesOfTheReport) {
  struct Row {
    const char* name;
    std::int64_t duration_us;
    std::vector<std::string> pieces;
    std::vector<double> told;
  };
  const Row rows[] = {
      {"whole blocks", 4'000'000,
       {"frame=10\nout_time_us=1000000\nout_time_ms=1000000\nout_time=00:00:01.000000\nprogress=continue\n",
        "out_time_us=3000000\nprogress=continue\n", "out_time_us=4000000\nprogress=end\n"},
       {0.25, 0.75, 1.0}},
      {"lines split across pieces", 2'000'000, {"out_ti", "me_us=50", "0000\r", "\nprogr", "ess=end\n"}, {0.25, 1.0}},
      {"out_time_ms alone, in microseconds", 1'000'000, {"out_time_ms=500000\n"}, {0.5}},
      {"N/A, garbage and a position going back", 1'000'000,
       {"out_time_us=N/A\nout_time_us=-5\n=\nnonsense\nout_time_us=600000\nout_time_us=300000\n"}, {0.6}},
      {"past the length", 1'000'000, {"out_time_us=2500000\nout_time_us=3000000\nprogress=end\n"}, {1.0}},
      {"unknown length: only the end", 0, {"out_time_us=100\nprogress=continue\nprogress=end\n"}, {1.0}},
      {"a line longer than a report line is dropped whole", 1'000'000,
       {"out_time_us=1" + std::string(5000, '0'), "\nout_time_us=200000\n"}, {0.2}},
      {"an unended last line is not read", 1'000'000, {"out_time_us=400000"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<double> told;
    FfmpegProgress reader(row.duration_us, ProgressSink([&](double share) { told.push_back(share); }));
    for (const auto& piece : row.pieces) reader.feed(piece);
    EXPECT_EQ(told, row.told);
  }
}

// Each pass reads its six seconds at six times their rate, so that ffmpeg reports before the end on
// any machine.
TEST(PassProgress, ProxySamplingAndTrimTellTheirSharesAsTheyGo) {
  PacedBackend paced(6);
  const FfmpegBackend& b = paced.backend;
  TempDir dir;
  const auto asset = probed_asset(b, fx_six_seconds());
  {
    SCOPED_TRACE("proxy");
    Heard heard;
    auto proxy = b.create_proxy(asset, dir.path / "proxy.mp4", heard.sink());
    ASSERT_TRUE(proxy) << proxy.error().to_string();
    expect_moving_to_the_end(heard.all());
  }
  {
    SCOPED_TRACE("sampling in one pass");
    Heard heard;
    zo_contracts::SampleRequest request;
    request.interval_us = 1'000'000;
    request.max_width = 80;
    request.max_height = 80;
    auto samples = b.sample_frames(asset, request, dir.path / "frames", heard.sink());
    ASSERT_TRUE(samples) << samples.error().to_string();
    expect_moving_to_the_end(heard.all());
  }
  {
    // Frames between key frames: the key-frame pass fills the first half, the full pass the rest.
    SCOPED_TRACE("sampling after a refused key-frame pass");
    Heard heard;
    zo_contracts::SampleRequest request;
    request.timestamps_us = std::vector<std::int64_t>{500'000, 4'500'000};
    request.keyframe_tolerance_us = 1000;
    request.max_width = 80;
    request.max_height = 80;
    auto samples = b.sample_frames(asset, request, dir.path / "keyed", heard.sink());
    ASSERT_TRUE(samples) << samples.error().to_string();
    ASSERT_EQ(read_text(dir.path / "keyed" / "sampling.mode"), "full");
    const auto shares = heard.all();
    expect_moving_to_the_end(shares);
    EXPECT_NE(std::find(shares.begin(), shares.end(), 0.5), shares.end()) << "the key-frame pass did not end at 0.5";
  }
  {
    SCOPED_TRACE("trim");
    Heard heard;
    auto done = zo_media::render::trim(b, asset, clip_of(asset, 2'000'000), {160, 90, {10, 1}}, dir.path / "clip.mp4",
                                       heard.sink());
    ASSERT_TRUE(done) << done.error().to_string();
    const auto shares = heard.all();
    expect_moving_to_the_end(shares);
    EXPECT_DOUBLE_EQ(shares.front(), 0.05) << "the first of twenty frames";
  }
  {
    SCOPED_TRACE("join");
    Heard heard;
    const std::vector<zo_contracts::VideoSegment> segments{{fx_six_seconds(), 6'000'000}, {fx_six_seconds(), 6'000'000}};
    auto joined = b.assemble_video(segments, {640, 360, {30, 1}}, dir.path / "joined.mp4", heard.sink());
    ASSERT_TRUE(joined) << joined.error().to_string();
    expect_moving_to_the_end(heard.all());
  }
  {
    // The mix copies the picture and encodes only the sound: it may be done before its first
    // report, but it tells its end.
    SCOPED_TRACE("music mix");
    Heard heard;
    const zo_contracts::bgm::BgmClip song{"song", 0, 6'000'000, 0.0, 0, 0};
    auto mixed = b.mix_bgm(fx_six_seconds(), fx_song(), song, false, dir.path / "mixed.mp4", heard.sink());
    ASSERT_TRUE(mixed) << mixed.error().to_string();
    const auto shares = heard.all();
    ASSERT_FALSE(shares.empty());
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    EXPECT_DOUBLE_EQ(shares.back(), 1.0);
  }
}

// The shared decode of the analyses tells its share from ffmpeg's report, also when its standard
// output carries the frame tap's frames, or a single pass's metadata, and the report goes through a
// file. The decode is paced as above.
TEST(PassProgress, SharedAnalysisPassTellsItsShareAsItDecodes) {
  PacedBackend paced(6);
  const FfmpegBackend& b = paced.backend;
  const auto asset = probed_asset(b, fx_six_seconds());
  std::size_t frames = 0;
  const zo_media::analysis::FrameTap tap{[&](std::span<const std::uint8_t>) { ++frames; }, 32, 18, 10.0f};
  struct Row {
    const char* name;
    const zo_media::analysis::FrameTap* tap;
    std::optional<std::uint32_t> picture_width;
    bool printed = false;  // the single pass whose metadata goes to standard output
  };
  const Row rows[] = {{"two chains", nullptr, std::nullopt},
                      {"two chains and the frame pictures", nullptr, 320},
                      {"two chains and the frame tap", &tap, 320},
                      {"one chain printed on standard output", nullptr, std::nullopt, true}};
  const std::string_view chains[] = {"signalstats", "scdet=threshold=10"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Heard heard;
    frames = 0;
    if (row.printed) {
      auto metadata = zo_media::analysis::video_metadata(b, asset, chains[0], heard.sink());
      ASSERT_TRUE(metadata) << metadata.error().to_string();
      EXPECT_FALSE(metadata->points.empty());
    } else {
      auto pass = zo_media::analysis::shared_video_pass(b, asset, chains, row.tap, row.picture_width, heard.sink());
      ASSERT_TRUE(pass) << pass.error().to_string();
    }
    expect_moving_to_the_end(heard.all());
    if (row.tap) {
      EXPECT_EQ(frames, 60u);
    }
  }
}

// The trim checks the stop between frames: one heard after the first frame ends it there.
TEST(PassProgress, AStopHeardDuringATrimEndsIt) {
  TempDir dir;
  FfmpegBackend b;
  const auto asset = probed_asset(b, fx_six_seconds());
  Heard heard;
  heard.also = [&] { b.stop()->store(true); };
  auto done = zo_media::render::trim(b, asset, clip_of(asset, 5'000'000), {160, 90, {10, 1}}, dir.path / "clip.mp4",
                                     heard.sink());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "cancelled");
  EXPECT_EQ(heard.all(), std::vector<double>{0.02});
  EXPECT_FALSE(fs::exists(dir.path / "clip.mp4"));
}

}  // namespace
