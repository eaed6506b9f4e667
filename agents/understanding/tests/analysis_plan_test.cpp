#include <gtest/gtest.h>

#include "zo_media/sample_times.hpp"
#include "zo_understanding_agent/analysis_local.hpp"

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

}  // namespace
