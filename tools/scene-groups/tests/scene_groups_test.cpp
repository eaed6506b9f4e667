/*
 * Checks the reading of capture texts, the building of groups and the sums over a group's windows,
 * mostly through tables of named cases. Short rows are expanded into catalog assets, a catalog is
 * built from them, and the resulting index is compared with the expected ids and members. Many
 * rows sit in pairs on either side of a limit, so a limit that moves by one minute makes one of
 * the pair fail. The trace names tell which row failed.
 */
#include "zo_scene_groups/scene_groups.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using zo_contracts::creative::AssetPlace;
using zo_contracts::creative::CatalogAsset;
using zo_contracts::creative::CatalogWindow;
using zo_contracts::creative::PlanCatalog;
using zo_scene_groups::GroupIndex;
using zo_scene_groups::GroupWindow;
using zo_scene_groups::minutes_of;
using zo_scene_groups::SceneGroup;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(MinutesOf, ReadsWallClockTexts) {
  // 2024-05-06 is day 19,849, so 10:05 gives 19,849 * 1440 + 605 = 28,583,165. Values out of range
  // carry over: 31 February 2023 lands on 3 March, month 13 on the next January, month 0 on the
  // previous December, and a minute of -5 on five minutes before the hour. The two rows that reach
  // the 64-bit limits exactly must still succeed, while one day more makes the upper one fail.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2024-05-06 10:05:33", 28'583'165},
      {"2024-05-06 10:05", 28'583'165},
      {"1970-01-01 00:00", 0},
      {"1969-12-31 23:59", -1},
      {"2000-02-29 00:00", 15'863'040},
      {"2000-03-01 00:00", 15'864'480},
      {"0001-01-01 00:00", -1'035'593'280},
      {"0000-03-01 00:00", -1'036'033'920},
      {"+2024-05-06 +10:05", 28'583'165},
      {"2024-05-06 10:05:xx and more", 28'583'165},
      {"2024-05-06-07 10:05", 28'583'165},
      // Not range-checked: the days and minutes run on.
      {"2023-02-31 00:00", 27'963'360},
      {"2024-13-01 00:00", 28'928'160},
      {"2024-00-01 00:00", 28'356'480},
      {"2024-05-06 25:00", 28'584'060},
      {"2024-05-06 10:-5", 28'583'155},
      {"1970-01-01 00:9223372036854775807", kMax},
      {"1970-01-01 00:-9223372036854775808", kMin},

      {"2024-05-06T10:05", std::nullopt},
      {"2024-05 10:05", std::nullopt},
      {"2024-05-06 10", std::nullopt},
      {"2024-05-06 ", std::nullopt},
      {"2024-05-06 10:", std::nullopt},
      {"2024-05-06 10:0x", std::nullopt},
      {"2024-05-06  10:05", std::nullopt},
      {"-2024-05-06 10:05", std::nullopt},
      {"2024-05-+-6 10:05", std::nullopt},
      {"2024-05-06 +:05", std::nullopt},
      {"２０２４-05-06 10:05", std::nullopt},
      {"", std::nullopt},
      // Pieces beyond 64 bits, and results beyond them, give none instead of overflowing.
      {"9223372036854775808-01-01 00:00", std::nullopt},
      {"1970-01-01 00:9223372036854775808", std::nullopt},
      {"9223372036854775807-01-01 00:00", std::nullopt},
      {"1970-01-9223372036854775807 00:00", std::nullopt},
      {"1970-9223372036854775807-01 00:00", std::nullopt},
      {"1970-01-01 9223372036854775807:00", std::nullopt},
      {"1970-01-01 -9223372036854775808:00", std::nullopt},
      {"1970-01-02 00:9223372036854775807", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(minutes_of(text), expected);
  }
}

// A wall-clock text `m` minutes after 2024-05-06 10:00.
std::string at(int m) { return fmt::format("2024-05-06 {:02}:{:02}", 10 + m / 60, m % 60); }

// The reference point for the located rows; the other locations are mostly offsets from it, so the
// distances can be worked out by hand.
constexpr std::pair<double, double> kHere{31.23, 121.47};

// The field order is what the brace lists in the tables rely on. Trailing fields have defaults so
// that a row states just what its case is about.
struct Asset {
  std::string id;
  std::optional<std::string> at;
  std::optional<std::string> place = std::nullopt;
  std::optional<std::pair<double, double>> gps = std::nullopt;
  std::string name = "";
};

CatalogAsset asset(const Asset& a) {
  CatalogAsset c;
  c.asset_id = a.id;
  // A default name follows the id, so shots of the same minute sort by id unless a row gives its
  // own name.
  c.name = a.name.empty() ? a.id + ".mp4" : a.name;
  c.at = a.at;
  c.gps = a.gps;
  if (a.place) c.place = AssetPlace{*a.place, "名字 " + *a.place, std::nullopt};
  return c;
}

// Keeps the order of the rows, which lets a case list its assets out of shooting order and show
// that build sorts them.
PlanCatalog catalog(const std::vector<Asset>& assets) {
  PlanCatalog c;
  for (const auto& a : assets) c.assets.push_back(asset(a));
  return c;
}

struct Expected {
  std::string id;
  std::vector<std::string> assets;
};

struct BuildCase {
  const char* name;
  std::vector<Asset> assets;
  std::vector<Expected> groups;
};

TEST(Build, GroupsByTimeAndPlaceInShootingOrder) {
  // Both points share the longitude of kHere, so the distance is purely the latitude difference
  // times 110,540 m. The pair brackets the merge limit of 10,000 m.
  const std::pair<double, double> near{kHere.first + 0.09, kHere.second};  // 9,949 m north
  const std::pair<double, double> far{kHere.first + 0.1, kHere.second};    // 11,054 m north
  // The merge rows rest on runs split by place. In "a large group of several places" the shot
  // without a place links p1 and p2 into one run of four, which may still take the p3 shot because
  // it spans two places; four shots at p1 alone may not. In the 21-minute row the locations are
  // equal, so the time gap alone keeps the runs apart. The rows with odd texts have a readable
  // minute, except the one without minutes, and differ in which byte cut fails.
  const BuildCase cases[] = {
      {"no place, 20 minutes apart", {{"a", at(0)}, {"b", at(20)}}, {{"0506-1000", {"a", "b"}}}},
      {"no place, 21 minutes apart", {{"a", at(0)}, {"b", at(21)}},
       {{"0506-1000", {"a"}}, {"0506-1021", {"b"}}}},
      {"one without a place, 20 minutes apart", {{"a", at(0), "p1"}, {"b", at(20)}},
       {{"0506-1000-p1", {"a", "b"}}}},
      {"one place, 45 minutes apart", {{"a", at(0), "p1"}, {"b", at(45), "p1"}}, {{"0506-1000-p1", {"a", "b"}}}},
      {"one place, 46 minutes apart", {{"a", at(0), "p1"}, {"b", at(46), "p1"}},
       {{"0506-1000-p1", {"a"}}, {"0506-1046-p1", {"b"}}}},
      {"two places, a minute apart, not located", {{"a", at(0), "p1"}, {"b", at(1), "p2"}},
       {{"0506-1000-p1", {"a"}}, {"0506-1001-p2", {"b"}}}},
      {"a timed and an untimed asset", {{"a", at(0)}, {"b", std::nullopt}},
       {{"0506-1000", {"a"}}, {"xxxx-xxxx", {"b"}}}},
      {"untimed at one place", {{"a", std::nullopt, "p1"}, {"b", "not a time", "p1"}}, {{"xxxx-xxxx-p1", {"a", "b"}}}},
      {"untimed without a place", {{"a", std::nullopt}, {"b", std::nullopt}},
       {{"xxxx-xxxx", {"a"}}, {"xxxx-xxxx-2", {"b"}}}},
      {"shooting order: timed first, by minute, then name, then id",
       {{"u", std::nullopt},
        {"z", at(30), std::nullopt, std::nullopt, "same.mp4"},
        {"y", at(30), std::nullopt, std::nullopt, "same.mp4"},
        {"x", at(30), std::nullopt, std::nullopt, "a.mp4"},
        {"w", at(0)}},
       {{"0506-1000", {"w"}}, {"0506-1030", {"x", "y", "z"}}, {"xxxx-xxxx", {"u"}}}},
      {"one label twice gets a number",
       {{"a", "2023-05-06 10:05"}, {"b", "2024-05-06 10:05"}, {"c", "2025-05-06 10:05"}},
       {{"0506-1005", {"a"}}, {"0506-1005-2", {"b"}}, {"0506-1005-3", {"c"}}}},

      {"a small run at another place nearby merges back",
       {{"a", at(0), "p1", kHere}, {"b", at(1), "p1", kHere}, {"c", at(2), "p1"}, {"d", at(3), "p2", near}},
       {{"0506-1000-p1", {"a", "b", "c", "d"}}}},
      {"a run of four does not merge",
       {{"a", at(0), "p1", kHere},
        {"b", at(1), "p2", near},
        {"c", at(2), "p2"},
        {"d", at(3), "p2"},
        {"e", at(4), "p2"}},
       {{"0506-1000-p1", {"a"}}, {"0506-1001-p2", {"b", "c", "d", "e"}}}},
      {"a large group of one place takes no run",
       {{"a", at(0), "p1", kHere},
        {"b", at(1), "p1"},
        {"c", at(2), "p1"},
        {"d", at(3), "p1"},
        {"e", at(4), "p2", near}},
       {{"0506-1000-p1", {"a", "b", "c", "d"}}, {"0506-1004-p2", {"e"}}}},
      {"a large group of several places takes a small run",
       {{"a", at(0), "p1", kHere},
        {"b", at(1)},
        {"c", at(2), "p2"},
        {"d", at(3), "p2"},
        {"e", at(4), "p3", near}},
       {{"0506-1000-p1", {"a", "b", "c", "d", "e"}}}},
      {"a run without a location does not merge", {{"a", at(0), "p1", kHere}, {"b", at(1), "p2"}},
       {{"0506-1000-p1", {"a"}}, {"0506-1001-p2", {"b"}}}},
      {"more than 10 km apart does not merge", {{"a", at(0), "p1", kHere}, {"b", at(1), "p2", far}},
       {{"0506-1000-p1", {"a"}}, {"0506-1001-p2", {"b"}}}},
      {"21 minutes after does not merge", {{"a", at(0), "p1", kHere}, {"b", at(21), "p2", kHere}},
       {{"0506-1000-p1", {"a"}}, {"0506-1021-p2", {"b"}}}},
      {"a location that is no number does not merge",
       {{"a", at(0), "p1", kHere}, {"b", at(1), "p2", std::pair{std::nan(""), kHere.second}}},
       {{"0506-1000-p1", {"a"}}, {"0506-1001-p2", {"b"}}}},
      {"untimed runs do not merge",
       {{"a", std::nullopt, "p1", kHere}, {"b", std::nullopt, "p2", kHere}},
       {{"xxxx-xxxx-p1", {"a"}}, {"xxxx-xxxx-p2", {"b"}}}},
      // Each member of the group is 11 km from the run, their mean is not.
      {"merging follows the mean of each side's locations",
       {{"a", at(0), "p1", std::pair{near.first - 0.1, kHere.second}},
        {"b", at(1), "p1", std::pair{near.first + 0.1, kHere.second}},
        {"c", at(2), "p2", near}},
       {{"0506-1000-p1", {"a", "b", "c"}}}},

      // Labels of odd capture texts.
      {"a clock without two-digit minutes", {{"a", "2024-05-06 10:5"}}, {{"0506-", {"a"}}}},
      {"a clock without minutes", {{"a", "2024-05-06 10"}}, {{"xxxx-xxxx", {"a"}}}},
      {"a text shorter than a date", {{"a", "1-1-1 1:1"}}, {{"xxxx-xxxx", {"a"}}}},
      {"a date cut inside a character", {{"a", "1-1-1-éé 1:1"}}, {{"xxxx-xxxx", {"a"}}}},
      {"a clock cut inside a character", {{"a", "2024-05-06 1:5:éé"}}, {{"0506-", {"a"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The catalog is a temporary that is gone after this statement, so the checks below also
    // depend on the index holding copies.
    const GroupIndex index = GroupIndex::build(catalog(c.assets));
    std::vector<Expected> got;
    for (const auto& g : index.groups) got.push_back({g.id, g.assets});
    // A fatal check, because the loop below indexes both lists by the same position. A mismatch
    // ends the whole test, leaving later rows unchecked.
    ASSERT_EQ(got.size(), c.groups.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(c.groups[i].id);
      EXPECT_EQ(got[i].id, c.groups[i].id);
      EXPECT_EQ(got[i].assets, c.groups[i].assets);
      for (const auto& id : got[i].assets) {
        ASSERT_NE(index.group_of(id), nullptr) << id;
        // Compares addresses, so a lookup has to return the element inside index.groups and not an
        // equal group elsewhere.
        EXPECT_EQ(index.group_of(id), &index.groups[i]) << id;
      }
      EXPECT_EQ(index.group(got[i].id), &index.groups[i]);
    }
  }
}

// Takes the end of the range, not a length, and does not check its order; the saturation test
// passes an end before the start.
CatalogWindow window(std::string id, std::string title, std::int64_t start_us, std::int64_t end_us) {
  CatalogWindow w;
  w.id = std::move(id);
  w.title = std::move(title);
  w.range = {start_us, end_us};
  return w;
}

// All four shots end up in one group, by two different routes. Sorted, they run a, b, c, d: a has
// no place and b follows 15 minutes later, so they form a run. Then c and d each start a run
// because their places differ from the shot before. Both merge back, since the mean location of a
// and b is exactly (31.5, 120.5), where c and d lie, and the time gaps are 10 minutes and 1
// minute.
TEST(Build, FillsEachGroupFromItsMembers) {
  PlanCatalog c = catalog({
      {"b", "2024-05-06 10:20:59", "p2", std::pair{31.0, 121.0}},
      {"a", "2024-05-06 10:05:33", std::nullopt, std::pair{32.0, 120.0}},
      {"c", "2024-05-06 10:30", "p1", std::pair{31.5, 120.5}},
      {"d", "2024-05-06 10:31", "p2", std::pair{31.5, 120.5}},
  });
  // These positions are catalog order, so assets[0] is "b" and assets[1] is "a". The expected
  // windows and titles follow shooting order instead and begin with those of "a".
  c.assets[0].windows = {window("w1", "  ", 0, 1'000'000), window("w2", " 海边 ", 1'000'000, 3'500'000)};
  c.assets[1].windows = {window("w3", "街道", 0, 2'000'000), window("w4", "\u3000", 2'000'000, 2'000'000)};
  c.assets[2].windows = {window("w5", "日落", 5, 10), window("w6", "夜景", 10, 20)};
  // Makes the second entry for p2 differ from the first, so the check on places can tell which of
  // the two was kept.
  c.assets[3].place->area = "浦东";

  const GroupIndex index = GroupIndex::build(c);
  ASSERT_EQ(index.groups.size(), 1u);
  const SceneGroup& g = index.groups[0];
  // The time part comes from "a", the first shot, and the place from "b", because "a" has none.
  EXPECT_EQ(g.id, "0506-1005-p2");
  EXPECT_EQ(g.date, "2024-05-06");
  EXPECT_EQ(g.start, "10:05");
  EXPECT_EQ(g.end, "10:31");
  EXPECT_EQ(g.start_minute, 28'583'165);
  // 26 minutes after the start, taken from "d", the last shot to be merged in.
  EXPECT_EQ(g.end_minute, 28'583'191);
  EXPECT_EQ(g.assets, (std::vector<std::string>{"a", "b", "c", "d"}));
  // One entry per place id, as the first member at it has it.
  ASSERT_EQ(g.places.size(), 2u);
  EXPECT_EQ(g.places[0], (AssetPlace{"p2", "名字 p2", std::nullopt}));
  EXPECT_EQ(g.places[1], (AssetPlace{"p1", "名字 p1", std::nullopt}));
  ASSERT_TRUE(g.center.has_value());
  EXPECT_DOUBLE_EQ(g.center->first, 31.5);
  EXPECT_DOUBLE_EQ(g.center->second, 120.5);
  // Durations are end minus start: w2 runs from 1,000,000 to 3,500,000 and gives 2,500,000. A
  // window of no length is kept.
  EXPECT_EQ(g.windows, (std::vector<GroupWindow>{{"a", "w3", 0, 2'000'000},
                                                 {"a", "w4", 2'000'000, 0},
                                                 {"b", "w1", 0, 1'000'000},
                                                 {"b", "w2", 1'000'000, 2'500'000},
                                                 {"c", "w5", 5, 5},
                                                 {"c", "w6", 10, 10}}));
  // Blank titles are skipped, the others kept untrimmed, three at most.
  EXPECT_EQ(g.titles, (std::vector<std::string>{"街道", " 海边 ", "日落"}));
}

// An untimed asset with a place still gets a group, with the place in its id. The minutes are 0
// here, so the empty date is what shows that the time is missing.
TEST(Build, GroupsWithoutTimeOrLocationLeaveThemEmpty) {
  const GroupIndex index = GroupIndex::build(catalog({{"a", std::nullopt, "p1"}}));
  ASSERT_EQ(index.groups.size(), 1u);
  const SceneGroup& g = index.groups[0];
  EXPECT_EQ(g.id, "xxxx-xxxx-p1");
  EXPECT_EQ(g.date, "");
  EXPECT_EQ(g.start, "");
  EXPECT_EQ(g.end, "");
  EXPECT_EQ(g.start_minute, 0);
  EXPECT_EQ(g.end_minute, 0);
  EXPECT_EQ(g.center, std::nullopt);
  EXPECT_TRUE(g.windows.empty());
  EXPECT_TRUE(g.titles.empty());
}

TEST(Build, LookupsAndShotOrder) {
  EXPECT_TRUE(GroupIndex::build(PlanCatalog{}).groups.empty());

  // "a" appears twice: the later group and the later order entry win.
  PlanCatalog c = catalog({{"a", at(0), std::nullopt, std::nullopt, "first.mp4"},
                           {"b", std::nullopt, std::nullopt, std::nullopt, "untimed.mp4"},
                           {"a", at(100), std::nullopt, std::nullopt, "second.mp4"}});
  const GroupIndex index = GroupIndex::build(c);
  ASSERT_EQ(index.groups.size(), 3u);
  // The two shots of "a" lie 100 minutes apart and form groups 0 and 1, with the untimed "b"
  // sorted last as group 2. Group 0 still lists "a" as a member, though the lookup leads to group
  // 1.
  EXPECT_EQ(index.group_of("a"), &index.groups[1]);
  EXPECT_EQ(index.group_of("b"), &index.groups[2]);
  EXPECT_EQ(index.group_of("unknown"), nullptr);
  EXPECT_EQ(index.group("0506-1140"), &index.groups[1]);
  // A prefix of an existing id must not match.
  EXPECT_EQ(index.group("0506-114"), nullptr);

  // 10:00 is minute 28,583,160 and the second "a" was taken 100 minutes later. The name tells an
  // untimed asset from an unknown one, as both carry kMax.
  const std::pair<const char*, std::pair<std::int64_t, std::string>> orders[] = {
      {"a", {28'583'260, "second.mp4"}},
      {"b", {kMax, "untimed.mp4"}},
      {"unknown", {kMax, ""}},
  };
  for (const auto& [id, expected] : orders) {
    SCOPED_TRACE(id);
    EXPECT_EQ(index.shot_order(id), expected);
  }
}

TEST(SceneGroup, SecondsAndStepCapacity) {
  // Fills the windows directly, without build, so negative and extreme durations reach the sums
  // unchanged. Both methods read nothing but duration_us.
  auto with = [](std::vector<std::int64_t> durations) {
    SceneGroup g;
    for (auto d : durations) g.windows.push_back({"a", "w", 0, d});
    return g;
  };
  struct Case {
    const char* name;
    std::vector<std::int64_t> durations;
    std::int64_t step_us;
    double seconds;
    std::int64_t capacity;
  };
  // In the first row the windows give 2, 1 and 0 steps. In the row with a negative duration the
  // seconds go down to -2, while the capacity counts that window as 0 and keeps the other's one
  // step. An unusable step affects the capacity but not the seconds.
  const Case cases[] = {
      {"within 5 % of a step counts it", {4'000'000, 1'920'000, 1'880'000}, 2'000'000, 7.8, 3},
      {"a step of 0", {4'000'000}, 0, 4, 0},
      {"a negative step", {4'000'000}, -2'000'000, 4, 0},
      {"no windows", {}, 2'000'000, 0, 0},
      {"negative durations count nothing", {-4'000'000, 2'000'000}, 2'000'000, -2, 1},
      // Sums beyond 64 bits neither wrap nor overflow the conversion.
      {"durations summing past 64 bits", {kMax, kMax}, 1, 18'446'744'073'709.551615, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SceneGroup g = with(c.durations);
    EXPECT_DOUBLE_EQ(g.seconds(), c.seconds);
    EXPECT_EQ(g.step_capacity(c.step_us), c.capacity);
  }
}

TEST(Build, WindowDurationsSaturate) {
  PlanCatalog c = catalog({{"a", at(0)}});
  // Either difference needs more than 64 bits, one upwards and one downwards, so both ends of the
  // clamping are covered.
  c.assets[0].windows = {window("w1", "", kMin, kMax), window("w2", "", kMax, kMin)};
  const GroupIndex index = GroupIndex::build(c);
  ASSERT_EQ(index.groups.size(), 1u);
  EXPECT_EQ(index.groups[0].windows[0].duration_us, kMax);
  EXPECT_EQ(index.groups[0].windows[1].duration_us, kMin);
}

}  // namespace
