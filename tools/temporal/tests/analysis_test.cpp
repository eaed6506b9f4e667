// The scene-cut analysis over real ffmpeg passes of tiny lavfi videos.

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_temporal/temporal.hpp"

namespace {

using namespace zo_temporal;
using namespace zo_media_test;
using zo_contracts::MediaAsset;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::MetricPoint;
using zo_contracts::analysis::Shot;
using zo_contracts::analysis::TemporalOptions;
using zo_contracts::analysis::TemporalResult;

// Two seconds of testsrc2, then two of colour bars: one cut at 2 s.
ZO_MEDIA_FIXTURE(fx_two_sources, "two-sources.mkv",
                 sh("ffmpeg -hide_banner -nostdin -y -v error"
                    " -f lavfi -i testsrc2=size=160x120:rate=10:duration=2"
                    " -f lavfi -i smptebars=size=160x120:rate=10:duration=2"
                    " -filter_complex '[0][1]concat=n=2[v]' -map '[v]' -c:v ffv1 " +
                    quote(out)))
ZO_MEDIA_FIXTURE(fx_one_source, "one-source.mkv",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=160x120:rate=10:duration=4"
                    " -c:v ffv1 " +
                    quote(out)))

TEST(TemporalAnalysis, CutsOfRealVideos) {
  struct Row {
    const char* name;
    const fs::path& file;
    std::vector<Shot> want;
  };
  const Row rows[] = {
      {"two sources: one cut", fx_two_sources(), {{{0, 2'000'000}, 1'000'000}, {{2'000'000, 4'000'000}, 3'000'000}}},
      {"one source: no cut", fx_one_source(), {{{0, 4'000'000}, 2'000'000}}},
  };
  zo_media::FfmpegBackend backend;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const MediaAsset asset = probed_asset(backend, r.file);
    ASSERT_EQ(asset.info.duration_us, 4'000'000);
    auto doc = analyze(asset, backend, TemporalOptions{}, "run-1", dir / "temporal");
    ASSERT_TRUE(doc) << doc.error().to_string();
    const auto* result = doc->data.get<TemporalResult>();
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->applicable);
    EXPECT_EQ(result->shots, r.want);
    ASSERT_GT(result->changes.size(), 20u);
    EXPECT_EQ(result->changes[20].source_time_us, 2'000'000);
    EXPECT_EQ(doc->version("algorithm"), "cuts-v2");
    EXPECT_EQ(doc->version("ffmpeg"), *backend.version());
    EXPECT_EQ(zo_contracts::json::write(doc->parameters).value_or(""), R"({"scene_threshold":10.0})");
    EXPECT_EQ(stored_document(dir / "temporal"), *doc);
    EXPECT_EQ(file_names(dir / "temporal"), std::vector<std::string>{"result.json"});
  }
}

// The check of a cluster on real frames: across the cut the pictures differ, within one source
// they are the same shot; a source that has gone fails the check.
TEST(TemporalAnalysis, CheckFramesAroundACluster) {
  TempDir dir;
  zo_media::FfmpegBackend backend;
  MediaAsset asset = probed_asset(backend, fx_two_sources());
  struct Row {
    const char* name;
    std::int64_t a, b;
    ShotCheck want;
  };
  const Row rows[] = {
      {"across the cut", 1'800'000, 2'200'000, ShotCheck::different},
      {"within the first source", 200'000, 1'500'000, ShotCheck::similar},
      {"within the bars", 2'200'000, 3'800'000, ShotCheck::similar},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(same_shot(dir / "check", backend, asset, r.a, r.b), r.want);
  }
  EXPECT_EQ(file_names(dir / "check"), std::vector<std::string>{});
  asset.source_path = (dir / "gone.mkv").string();
  EXPECT_EQ(same_shot(dir / "check", backend, asset, 1'800'000, 2'200'000), ShotCheck::failed);
}

// Scores from a pass whose source has gone since: the check fails and the cut stays.
TEST(TemporalAnalysis, CutKeptWhenTheCheckCannotRun) {
  TempDir dir;
  zo_media::FfmpegBackend backend;
  MediaAsset asset;
  asset.id = "asset-2";
  asset.source_path = (dir / "gone.mkv").string();
  asset.info.duration_us = 6'000'000;
  std::vector<MetricPoint> points;
  for (std::int64_t t = 0; t < 6'000'000; t += 500'000) {
    points.push_back(MetricPoint{t, {{std::string(kScoreKey), t == 3'000'000 ? 40.0 : 1.0}}});
  }
  auto doc = analyze_metadata(asset, backend, TemporalOptions{}, "run-2", dir / "out", points);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const auto* result = doc->data.get<TemporalResult>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->shots, (std::vector<Shot>{{{0, 3'000'000}, 1'500'000}, {{3'000'000, 6'000'000}, 4'500'000}}));
  EXPECT_EQ(result->changes, points);
  EXPECT_EQ(file_names(dir / "out"), std::vector<std::string>{"result.json"});
}

TEST(TemporalAnalysis, PhotoAndRefusedThreshold) {
  TempDir dir;
  zo_media::FfmpegBackend backend;
  const MediaAsset photo = probed_asset(backend, fx_jpeg());
  auto doc = analyze(photo, backend, TemporalOptions{}, "run-3", dir / "photo");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->data, zo_contracts::analysis::AnalysisData(TemporalResult{false, {}, {}}));
  EXPECT_EQ(doc->version("algorithm"), "cuts-v2");
  EXPECT_EQ(stored_document(dir / "photo"), *doc);

  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    auto bad = shared ? analyze_metadata(photo, backend, TemporalOptions{100.5}, "run", dir / "bad", {})
                      : analyze(photo, backend, TemporalOptions{-1}, "run", dir / "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_analysis");
    EXPECT_EQ(bad.error().message, "镜头变化阈值必须在 0 到 100 之间");
    EXPECT_FALSE(fs::exists(dir / "bad"));
  }
}

}  // namespace
