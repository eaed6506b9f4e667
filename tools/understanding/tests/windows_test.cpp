#include "zo_understanding/windows.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace {

using zo_contracts::MediaAsset;
using zo_contracts::MediaKind;
using zo_contracts::analysis::ShakeSecond;
using zo_contracts::analysis::TimeRange;
using namespace zo_understanding;

constexpr std::int64_t s = 1'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

MediaAsset asset(MediaKind kind, std::int64_t duration_us) {
  MediaAsset a;
  a.info.kind = kind;
  a.info.duration_us = duration_us;
  return a;
}
MediaAsset video(std::int64_t d) { return asset(MediaKind::video, d); }
MediaAsset photo(std::int64_t d = 7 * s) { return asset(MediaKind::image, d); }

std::string text(const std::vector<TimeRange>& ws) {
  std::string out;
  for (const auto& w : ws) out += fmt::format("[{},{})", w.start_us, w.end_us);
  return out;
}
std::string text(const Result<std::vector<TimeRange>>& r) { return r ? text(*r) : r.error().code; }
std::string text(const Result<std::pair<std::vector<TimeRange>, zo_contracts::visual::WindowStrategy>>& r) {
  if (!r) return r.error().code;
  return text(r->first) + (r->second == zo_contracts::visual::WindowStrategy::scenes ? " scenes" : " fixed");
}

TEST(Windows, FixedWindowsTileTheDuration) {
  struct Row {
    std::string name;
    MediaAsset asset;
    std::int64_t window;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"last window clipped", video(10 * s), 4 * s, "[0,4000000)[4000000,8000000)[8000000,10000000)"},
      {"exact multiple", video(8 * s), 4 * s, "[0,4000000)[4000000,8000000)"},
      {"shorter than a window", video(1), 4 * s, "[0,1)"},
      {"end saturates", video(kMax), kMax - 1, fmt::format("[0,{})[{},{})", kMax - 1, kMax - 1, kMax)},
      {"photo", photo(), 1, "[0,0)"},
      {"photo, zero window", photo(), 0, "invalid_visual_options"},
      {"zero window", video(10 * s), 0, "invalid_visual_options"},
      {"negative window before a bad duration", video(-1), -5, "invalid_visual_options"},
      {"zero duration", video(0), 4 * s, "invalid_source"},
      {"one microsecond windows of an hour", video(3600 * s), 1, "invalid_visual_options"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text(windows(row.asset, row.window)), row.expected);
  }
  const auto bad = windows(video(10 * s), 0);
  EXPECT_EQ(bad.error().message, "理解窗口时长必须为正");
  EXPECT_EQ(windows(video(0), 1).error().message, "视频时长无效");
  EXPECT_EQ(windows(video(3600 * s), 1).error().message, "理解窗口数量超出上限");
}

TEST(Windows, SceneWindowsFollowTheCuts) {
  const auto shots = [](std::vector<std::int64_t> starts) {
    std::vector<TimeRange> out;
    for (auto t : starts) out.push_back({t, t + s});
    return out;
  };
  struct Row {
    std::string name;
    MediaAsset asset;
    std::vector<TimeRange> shots;
    std::int64_t window, minimum;
    std::string expected;
  };
  const std::string hundred = "[0,20000000)[20000000,40000000)[40000000,70000000)[70000000,100000000) scenes";
  const std::vector<Row> rows = {
      {"close cuts joined, tail joined, long shots split", video(100 * s), shots({0, 5 * s, 40 * s, 40 * s, 95 * s}),
       30 * s, 10 * s, hundred},
      {"unsorted and repeated cuts", video(100 * s), shots({95 * s, 40 * s, 5 * s, 40 * s, 0}), 30 * s, 10 * s,
       hundred},
      {"cuts at or after the end ignored", video(100 * s), shots({40 * s, 100 * s, 120 * s, -3}), 30 * s, 10 * s,
       "[0,20000000)[20000000,40000000)[40000000,70000000)[70000000,100000000) scenes"},
      {"no cut: equal parts", video(10 * s), {}, 4 * s, 2 * s,
       "[0,3333333)[3333333,6666666)[6666666,10000000) scenes"},
      {"every cut too close: one segment", video(10 * s), shots({1, 2, 3}), 20 * s, 20 * s, "[0,10000000) scenes"},
      {"no minimum keeps every cut", video(3 * s), shots({s, 2 * s}), 10 * s, 0,
       "[0,1000000)[1000000,2000000)[2000000,3000000) scenes"},
      {"photo", photo(), shots({s}), 30 * s, 10 * s, "[0,0) fixed"},
      {"zero window", video(10 * s), {}, 0, 0, "invalid_visual_options"},
      {"zero duration", video(0), {}, 4 * s, 2 * s, "invalid_source"},
      {"tiny windows over a long video", video(3600 * s), shots({1800 * s}), 1, 1, "invalid_visual_options"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text(scene_windows(row.asset, row.shots, row.window, row.minimum)), row.expected);
  }
}

TEST(Windows, MovementTimes) {
  const auto second = [](std::int64_t start, double speed) { return ShakeSecond{{start, start + s}, 0, 0, speed, 0, false}; };
  const double nan = std::nan("");
  struct Row {
    std::string name;
    std::int64_t duration;
    std::vector<ShakeSecond> seconds;
    std::int64_t min, max;
    double travel;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Row> rows = {
      {"no seconds: every maximum interval", 10 * s, {}, 2 * s, 4 * s, 50, {0, 4 * s, 8 * s}},
      {"zero maximum interval: only the start", 10 * s, {}, 2 * s, 0, 50, {0}},
      {"negative maximum interval", 10 * s, {}, 2 * s, -4 * s, 50, {0}},
      {"video shorter than a second", s / 2, {second(0, 100)}, 1, 1, 1, {0}},
      {"travel after the minimum interval",
       10 * s,
       {second(0, 30), second(s, 30), second(2 * s, 5), second(3 * s, 60), second(4 * s, 0)},
       2 * s,
       100 * s,
       50,
       {0, 2 * s, 4 * s}},
      {"nan and negative speeds add nothing",
       10 * s,
       {second(0, nan), second(s, -100), second(2 * s, 40), second(3 * s, 5)},
       s,
       100 * s,
       50,
       {0}},
      {"nan threshold never travels", 10 * s, {second(0, 100), second(s, 100)}, 1, 100 * s, nan, {0}},
      {"never in the last second", 5 * s, {second(0, 100), second(3 * s, 100), second(4 * s, 100)}, 1, 100 * s, 1,
       {0, s, 4 * s}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto times = movement_times(row.duration, row.seconds, row.min, row.max, row.travel);
    ASSERT_TRUE(times.has_value()) << times.error().code;
    EXPECT_EQ(*times, row.expected);
  }
  // A one-microsecond maximum over an hour would be billions of frames: refused, not filled.
  const auto huge = movement_times(3600 * s, {}, 1, 1, 50);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().code, "invalid_visual_options");
  EXPECT_EQ(huge.error().message, "采样帧数量超出上限");
}

TEST(Windows, ApartFromAnchors) {
  EXPECT_EQ(apart_from({2 * s, 2'500'000}, {s, 3 * s}, s), std::vector<std::int64_t>{2 * s});
  EXPECT_EQ(apart_from({5, 1, 3}, {}, s), (std::vector<std::int64_t>{5, 1, 3}));
  EXPECT_EQ(apart_from({kMax, -kMax}, {-kMax - 1, kMax}, 2), std::vector<std::int64_t>{});
  EXPECT_EQ(apart_from({9 * s, 0, 4 * s}, {4 * s + 1, 9 * s + s}, s), (std::vector<std::int64_t>{9 * s, 0}));
}

TEST(Windows, AvoidBlurMovesTimesOutOfBlur) {
  struct Row {
    std::string name;
    std::vector<std::int64_t> times;
    std::vector<TimeRange> windows, shots, blur;
    std::int64_t step, max_shift;
    std::vector<std::int64_t> expected;
    std::uint64_t moved;
  };
  const std::vector<TimeRange> blur = {{2 * s, 4 * s}};
  const std::vector<TimeRange> all = {{0, 10 * s}};
  const std::vector<Row> rows = {
      {"later when earlier is blurred", {3 * s}, all, all, blur, s, 3 * s, {4 * s}, 1},
      {"window ends at the blur's end", {3 * s}, {{0, 4 * s}}, all, blur, s, 3 * s, {s}, 1},
      {"shot bounds the candidates too", {3 * s}, all, {{2 * s, 4 * s}}, blur, s, 3 * s, {3 * s}, 0},
      {"nothing fits within the shift", {3 * s}, all, all, {{0, 7 * s}}, s, 3 * s, {3 * s}, 0},
      {"earlier wins at equal distance", {5 * s}, all, all, {{5 * s, 6 * s}}, s, 3 * s, {4 * s}, 1},
      {"no negative candidate", {s / 2}, all, all, {{0, s}}, s, 3 * s, {s + s / 2}, 1},
      {"moved onto another time: merged, counted", {3 * s, 4 * s}, all, all, blur, s, 3 * s, {4 * s}, 1},
      {"unmoved times come out sorted and distinct", {7 * s, 5 * s, 7 * s}, all, all, blur, s, 3 * s,
       {5 * s, 7 * s}, 0},
      {"zero step", {3 * s, s}, all, all, blur, 0, 3 * s, {s, 3 * s}, 0},
      {"step beyond the shift", {3 * s}, all, all, blur, 4 * s, 3 * s, {3 * s}, 0},
      {"no blur", {3 * s}, all, all, {}, s, 3 * s, {3 * s}, 0},
      {"one microsecond step over a huge shift jumps the blur", {3 * s}, {}, {}, {{0, 8 * s}}, 1, kMax, {8 * s}, 1},
      {"hops over a run of blur ranges",
       {s},
       {},
       {},
       {{999'998, s}, {999'996, 999'998}, {999'990, 999'996}, {s, s + 20}},
       2,
       kMax,
       {999'988},
       1},
      {"plus side stays below the largest time", {kMax - 1}, {}, {}, {{0, kMax}}, 1, kMax, {kMax}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [times, moved] = avoid_blur(row.times, row.windows, row.shots, row.blur, row.step, row.max_shift);
    EXPECT_EQ(times, row.expected);
    EXPECT_EQ(moved, row.moved);
  }
}

}  // namespace
