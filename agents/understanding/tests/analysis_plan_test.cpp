#include <gtest/gtest.h>

#include "zo_media/sample_times.hpp"
#include "zo_temporal/temporal.hpp"
#include "zo_test/temp_dir.hpp"
#include "zo_understanding_agent/analysis_local.hpp"
#include "zo_understanding_agent/analysis_person.hpp"
#include "zo_understanding_agent/visual.hpp"

namespace {

using namespace zo_understanding_agent::analysis;
using zo_contracts::analysis::AnalysisTool;
using zo_contracts::analysis::MetricPoint;
using zo_contracts::analysis::Shot;
using zo_contracts::analysis::TemporalResult;

TEST(ToolPlan, TemporalFirstAndTheToolsThatRideOnItsDecode) {
  using T = AnalysisTool;
  struct Row {
    std::string label;
    std::vector<T> tools;
    bool reusable;
    bool video;
    std::vector<T> plan;
  };
  const Row rows[] = {
      {"video, person, nothing reusable", {T::person}, false, true, {T::temporal, T::quality, T::shake, T::person}},
      {"video, person, temporal reusable", {T::person}, true, true, {T::person}},
      {"video, temporal", {T::temporal}, false, true, {T::temporal, T::quality, T::shake}},
      {"video, temporal asked though reusable", {T::temporal}, true, true, {T::temporal, T::quality, T::shake}},
      {"video, quality and shake", {T::quality, T::shake}, false, true, {T::quality, T::shake}},
      {"image, temporal, quality, person", {T::temporal, T::quality, T::person}, false, false,
       {T::temporal, T::quality, T::person}},
      {"image, person", {T::person}, false, false, {T::temporal, T::person}},
      {"audio", {T::audio}, false, true, {}},
      {"visual and groups", {T::visual, T::person_groups}, false, true, {}},
      {"repeated, out of order", {T::shake, T::person, T::shake, T::temporal}, false, false,
       {T::temporal, T::shake, T::person}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(tool_plan(row.tools, row.reusable, row.video), row.plan);
  }
}

TEST(PersonSampleTimes, GridUpToTheLastChangeAndEveryShot) {
  auto asset = [](zo_contracts::MediaKind kind, std::int64_t duration_us) {
    zo_contracts::MediaAsset a;
    a.info.kind = kind;
    a.info.duration_us = duration_us;
    return a;
  };
  auto temporal = [](std::vector<std::int64_t> changes, std::vector<std::int64_t> shots) {
    TemporalResult t;
    for (auto c : changes) t.changes.push_back(MetricPoint{c, {}});
    for (auto s : shots) t.shots.push_back(Shot{{0, 1}, s});
    return t;
  };
  using K = zo_contracts::MediaKind;
  struct Row {
    std::string label;
    zo_contracts::MediaAsset asset;
    TemporalResult temporal;
    std::int64_t interval;
    std::vector<std::int64_t> times;
  };
  const Row rows[] = {
      {"photo", asset(K::image, 0), temporal({}, {}), 1'000'000, {0}},
      {"photo with a shot", asset(K::image, 0), temporal({}, {5}), 1'000'000, {0, 5}},
      {"video, no change points", asset(K::video, 3'000'000), temporal({}, {1'500'000, 1'000'000}), 1'000'000,
       {0, 1'000'000, 1'500'000, 2'000'000}},
      {"video, grid cut at the last change", asset(K::video, 3'000'000), temporal({0, 1'200'000}, {2'500'000}),
       1'000'000, {0, 1'000'000, 2'500'000}},
      {"duration on the grid is left out", asset(K::video, 2'000'000), temporal({}, {}), 1'000'000, {0, 1'000'000}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(person_sample_times(row.asset, row.temporal, row.interval), row.times);
  }
  // A runaway grid stops one past what a sampling accepts, which then refuses it.
  const auto many = person_sample_times(asset(K::video, 1'000'000'000'000), temporal({}, {}), 1);
  EXPECT_EQ(many.size(), zo_media::kMaxSampleTimes + 1);
  const auto huge = person_sample_times(asset(K::video, INT64_MAX), temporal({}, {}), INT64_MAX / 2 + 1);
  EXPECT_EQ(huge, (std::vector<std::int64_t>{0, INT64_MAX / 2 + 1}));
}

// An hour at 30 fps yields more scene-change points than a temporal result keeps; the face and
// the visual sampling still run to the end of the video.
TEST(LongVideoSampling, GridRunsToTheDuration) {
  constexpr std::int64_t kHourUs = 3'600'000'000;
  zo_contracts::MediaAsset asset;
  asset.id = "long";
  asset.info.kind = zo_contracts::MediaKind::video;
  asset.info.duration_us = kHourUs;
  std::vector<MetricPoint> points;
  for (std::int64_t frame = 0; frame * 1'000'000 / 30 < kHourUs; ++frame) points.push_back({frame * 1'000'000 / 30, {}});
  ASSERT_GT(points.size(), zo_temporal::kMaxChanges);
  zo_test::TempDir dir;
  zo_media::FfmpegBackend backend;
  auto doc = zo_temporal::analyze_metadata(asset, backend, zo_contracts::analysis::TemporalOptions{}, "run-1",
                                           dir.path / "temporal", std::move(points));
  ASSERT_TRUE(doc) << doc.error().to_string();
  const auto& temporal = *doc->data.get<TemporalResult>();
  EXPECT_LE(temporal.changes.size(), zo_temporal::kMaxChanges);

  const auto faces = person_sample_times(asset, temporal, 1'000'000);
  ASSERT_FALSE(faces.empty());
  EXPECT_EQ(faces.back(), kHourUs - 1'000'000);

  std::vector<zo_contracts::analysis::TimeRange> windows;
  for (std::int64_t t = 0; t < kHourUs; t += 30'000'000) windows.push_back({t, t + 30'000'000});
  auto visual = zo_understanding_agent::visual::frame_times(asset, zo_contracts::visual::VisualOptions{}, windows,
                                                             temporal, {});
  ASSERT_TRUE(visual) << visual.error().to_string();
  ASSERT_TRUE(visual->times && !visual->times->empty());
  EXPECT_EQ(visual->times->back(), kHourUs - 5'000'000);
}

}  // namespace
