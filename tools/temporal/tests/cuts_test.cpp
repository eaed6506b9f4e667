// Scene cuts on hand-written scores: threshold and filter text, candidates, clusters and their
// checks, shots and their representative times, and the comparison of two thumbnails.

#include <gtest/gtest.h>

#include <limits>

#include "zo_temporal/temporal.hpp"

namespace {

using namespace zo_temporal;
using zo_contracts::analysis::MetricPoint;
using zo_contracts::analysis::Shot;
using zo_contracts::analysis::TemporalOptions;

TEST(TemporalFilter, ThresholdAndText) {
  const std::string refused = "invalid_analysis 镜头变化阈值必须在 0 到 100 之间";
  struct Row {
    double threshold;
    std::string want;
  };
  const Row rows[] = {
      {10, "scdet=threshold=10"},
      {8.5, "scdet=threshold=8.5"},
      {0, "scdet=threshold=0"},
      {100, "scdet=threshold=100"},
      {0.0000001, "scdet=threshold=0.0000001"},
      {100.0001, refused},
      {-0.5, refused},
      {std::numeric_limits<double>::quiet_NaN(), refused},
      {std::numeric_limits<double>::infinity(), refused},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.threshold);
    auto got = filter(TemporalOptions{r.threshold});
    EXPECT_EQ(got ? *got : got.error().code + " " + got.error().message, r.want);
  }
}

MetricPoint scored(std::int64_t t, double score) { return MetricPoint{t, {{std::string(kScoreKey), score}}}; }

TEST(TemporalCuts, CandidatesClustersAndChecks) {
  using Span = std::pair<std::int64_t, std::int64_t>;
  struct Row {
    const char* name;
    std::vector<MetricPoint> points;
    std::int64_t duration_us;
    double threshold;
    ShotCheck answer;
    std::vector<std::int64_t> want;
    std::vector<Span> checked;
  };
  const Row rows[] = {
      {"one cut", {scored(0, 50), scored(2'000'000, 30), scored(2'100'000, 5)}, 5'000'000, 10, ShotCheck::different,
       {2'000'000}, {{1'800'000, 2'200'000}}},
      {"the margins themselves are allowed",
       {scored(999'999, 50), scored(1'000'000, 50), scored(4'000'000, 50), scored(4'000'001, 50)}, 5'000'000, 10,
       ShotCheck::different, {1'000'000, 4'000'000}, {{800'000, 1'200'000}, {3'800'000, 4'200'000}}},
      {"999,999 apart is one cluster, its best candidate the cut",
       {scored(1'000'000, 20), scored(1'999'999, 40), scored(2'999'998, 30)}, 10'000'000, 10, ShotCheck::different,
       {1'999'999}, {{800'000, 3'199'998}}},
      {"1,000,000 apart are two clusters", {scored(2'000'000, 20), scored(3'000'000, 40)}, 10'000'000, 10,
       ShotCheck::different, {2'000'000, 3'000'000}, {{1'800'000, 2'200'000}, {2'800'000, 3'200'000}}},
      {"equal best scores: the earlier", {scored(3'000'000, 40), scored(3'500'000, 40)}, 10'000'000, 10,
       ShotCheck::different, {3'000'000}, {{2'800'000, 3'700'000}}},
      {"the same shot around the cluster: no cut", {scored(3'000'000, 40)}, 10'000'000, 10, ShotCheck::similar, {},
       {{2'800'000, 3'200'000}}},
      {"a failed check keeps the cut", {scored(3'000'000, 40)}, 10'000'000, 10, ShotCheck::failed, {3'000'000},
       {{2'800'000, 3'200'000}}},
      {"below the threshold", {scored(3'000'000, 9.99)}, 10'000'000, 10, ShotCheck::different, {}, {}},
      {"threshold 0 takes points without a score",
       {MetricPoint{1'000'000, {}}, MetricPoint{3'000'000, {{"lavfi.scd.mafd", 2}}}}, 4'000'000, 0,
       ShotCheck::different, {1'000'000, 3'000'000}, {{800'000, 1'200'000}, {2'800'000, 3'200'000}}},
      {"a video under two seconds has none", {scored(1'000'000, 90)}, 1'500'000, 10, ShotCheck::different, {}, {}},
      {"points out of order are taken in time order", {scored(6'000'000, 30), scored(2'000'000, 30)}, 10'000'000, 10,
       ShotCheck::different, {2'000'000, 6'000'000}, {{1'800'000, 2'200'000}, {5'800'000, 6'200'000}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<Span> checked;
    const CutCheck check = [&](std::int64_t a, std::int64_t b) {
      checked.emplace_back(a, b);
      return r.answer;
    };
    EXPECT_EQ(cut_points(r.points, r.duration_us, check, r.threshold), r.want);
    EXPECT_EQ(checked, r.checked);
  }
}

// A strobing video makes a cluster every second: the checks and the cuts stop at their bounds.
TEST(TemporalCuts, StrobeStaysBounded) {
  std::vector<MetricPoint> points;
  const std::int64_t n = 5'000;
  for (std::int64_t s = 1; s <= n; ++s) points.push_back(scored(s * 1'000'000, 50));
  std::int64_t last_checked = 0;
  const CutCheck check = [&](std::int64_t a, std::int64_t) {
    last_checked = a;
    return ShotCheck::different;
  };
  auto cuts = cut_points(points, (n + 2) * 1'000'000, check, 10);
  EXPECT_EQ(cuts.back(), static_cast<std::int64_t>(kMaxCuts) * 1'000'000);
  EXPECT_EQ(last_checked, static_cast<std::int64_t>(kMaxCutChecks) * 1'000'000 - 200'000);
}

// The stored change points of a long video: evenly thinned, never losing its first or last frame.
TEST(TemporalChanges, ThinnedEvenlyKeepingBothEnds) {
  auto points = [](std::size_t n) {
    std::vector<MetricPoint> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(MetricPoint{static_cast<std::int64_t>(i), {}});
    return out;
  };
  auto times = [](const std::vector<MetricPoint>& ps) {
    std::vector<std::int64_t> out;
    for (const auto& p : ps) out.push_back(p.source_time_us);
    return out;
  };
  struct Row {
    const char* name;
    std::size_t n;
    std::size_t max;
    std::vector<std::int64_t> want;
  };
  const Row rows[] = {
      {"none", 0, 3, {}},
      {"within the bound", 3, 3, {0, 1, 2}},
      {"one past the bound", 4, 3, {0, 1, 3}},
      {"twice the bound and one", 7, 3, {0, 3, 6}},
      {"every third of ten", 10, 4, {0, 3, 6, 9}},
      {"a bound of one keeps both ends", 5, 1, {0, 4}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(times(thin_points(points(r.n), r.max)), r.want);
  }
  // Scores travel with their points.
  std::vector<MetricPoint> scored = points(5);
  for (auto& p : scored) p.values["lavfi.scd.score"] = static_cast<double>(p.source_time_us) / 10;
  const auto thinned = thin_points(scored, 3);
  ASSERT_EQ(thinned.size(), 3u);
  EXPECT_EQ(thinned[2], scored[4]);
}

TEST(TemporalShots, RangesAndRepresentativeTimes) {
  auto at = [](std::initializer_list<std::int64_t> times) {
    std::vector<MetricPoint> out;
    for (auto t : times) out.push_back(MetricPoint{t, {}});
    return out;
  };
  struct Row {
    const char* name;
    std::vector<MetricPoint> points;
    std::vector<std::int64_t> cuts;
    std::int64_t duration_us;
    std::vector<Shot> want;
  };
  const Row rows[] = {
      {"no points: one shot from 0, represented by its start", {}, {}, 5'000'000, {{{0, 5'000'000}, 0}}},
      {"duration 0: no shots", {}, {}, 0, {}},
      {"first frame at or after the middle", at({0, 1'000'000, 2'400'000, 2'500'000, 2'600'000}), {}, 5'000'000,
       {{{0, 5'000'000}, 2'500'000}}},
      {"two shots", at({0, 1'000'000, 2'000'000, 3'000'000, 4'000'000}), {2'000'000}, 5'000'000,
       {{{0, 2'000'000}, 1'000'000}, {{2'000'000, 5'000'000}, 4'000'000}}},
      {"no frame from the middle on: the last one before it", at({0, 2'500'000}), {2'000'000}, 8'000'000,
       {{{0, 2'000'000}, 0}, {{2'000'000, 8'000'000}, 2'500'000}}},
      {"never before the shot's start", at({500'000, 9'000'000}), {4'000'000}, 8'000'000,
       {{{0, 4'000'000}, 500'000}, {{4'000'000, 8'000'000}, 4'000'000}}},
      {"odd middles round toward the start", at({2, 3}), {}, 5, {{{0, 5}, 2}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(shots(r.points, r.cuts, r.duration_us), r.want);
  }
}

TEST(TemporalCompare, Thumbnails) {
  CutThumbnail ramp(576), inverse(576), shifted(576);
  for (std::size_t i = 0; i < 576; ++i) {
    ramp[i] = static_cast<double>(i % 32) * 8;
    inverse[i] = 255 - ramp[i];
    shifted[i] = ramp[i] + 30;
  }
  const CutThumbnail black(576, 0), dark(576, 7.9), grey(576, 8), bright(576, 200), middle(576, 124);
  struct Row {
    const char* name;
    const CutThumbnail& a;
    const CutThumbnail& b;
    ShotCheck want;
  };
  const Row rows[] = {
      {"the same picture", ramp, ramp, ShotCheck::similar},
      {"brighter but the same picture", ramp, shifted, ShotCheck::similar},
      {"the inverse picture", ramp, inverse, ShotCheck::different},
      {"two black frames", black, black, ShotCheck::similar},
      {"black and nearly as dark", black, dark, ShotCheck::similar},
      {"means 8 apart", black, grey, ShotCheck::different},
      {"black against bright", black, bright, ShotCheck::different},
      {"flat against a picture of another mean", bright, ramp, ShotCheck::different},
      {"flat against a picture of the same mean", middle, ramp, ShotCheck::similar},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(compare_thumbnails(r.a, r.b), r.want);
  }
}

}  // namespace
