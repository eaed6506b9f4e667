/*
 * Tests how assets and windows are found in a plan catalog and how far footage runs on past a
 * window. Two kinds of lookup are kept apart: the resolving ones forgive case, padding and
 * shortened ids, while the exact ones compare bytes. Completing ids builds on the forgiving kind
 * and rewrites the caller's strings. The run tests place seams and cuts right at the tolerances
 * and one microsecond beyond some of them.
 */
#include "zo_creative_tools/catalog_ext.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zo_test/plan_builders.hpp"

namespace zo_creative_tools {
namespace {

using namespace zo_test::plans;

TEST(CatalogLookup, IdsResolveExactThenUniquePrefixThenUniqueSubstring) {
  struct Case {
    std::vector<const char*> ids;
    std::string query;
    std::optional<std::string> found;
  };
  // Query and stored ids are compared in lower case, beyond ASCII too, as ÄRGER shows, but only
  // the query is trimmed. An exact hit wins even when the query also begins another id: "a1" finds
  // "a1" and not "a1b". Two prefix hits end the search with null, so a substring is never used to
  // settle an ambiguity.
  const std::vector<Case> cases = {
      {{"a1b2", "a1c3"}, "A1B", "a1b2"},
      {{"a1b2", "a1c3"}, "a1", std::nullopt},  // two prefixes: no fall-back to substrings
      {{"x-a1", "y-b2"}, "b2", "y-b2"},
      {{"x-a1", "y-a1"}, "a1", std::nullopt},
      {{"a1", "a1b"}, "a1", "a1"},
      {{"A1", "a1"}, "a1", "A1"},  // equal after lower-casing: the first wins
      {{"a1b2", "a1c3"}, "  a1b2\u3000", "a1b2"},
      {{"a1b2"}, " \u3000", std::nullopt},
      {{"a1b2"}, "", std::nullopt},
      {{"a1b2 "}, "a1b2", "a1b2 "},  // a stored id is not trimmed: found as a prefix only
      {{"a1b2 ", "a1b2x"}, "a1b2", std::nullopt},
      {{"ÄRGER"}, "ärger", "ÄRGER"},
      {{"a1b2"}, "zz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    cr::PlanCatalog cat;
    // The same ids serve as asset ids and as window ids, which holds both resolvers to the same
    // rules.
    cr::CatalogAsset windows = asset("x");
    for (const char* id : c.ids) {
      cat.assets.push_back(asset(id));
      windows.windows.push_back(win(id, 0, 1));
    }
    const auto* a = PlanCatalogExt::resolve_asset(cat, c.query);
    const auto* w = CatalogAssetExt::resolve_window(windows, c.query);
    if (!c.found) {
      EXPECT_EQ(a, nullptr);
      EXPECT_EQ(w, nullptr);
      continue;
    }
    // ASSERT rather than EXPECT, since a null pointer would be dereferenced just below.
    ASSERT_NE(a, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(a->asset_id, *c.found);
    EXPECT_EQ(w->id, *c.found);
  }
}

// The result holds the old pair only when something was rewritten. Ids that were already exact and
// ids that could not be resolved both give nullopt, so a caller cannot tell the two apart from the
// result alone.
TEST(CatalogLookup, CompleteIdsWritesBothFullIdsAndGivesTheOldOnes) {
  const cr::PlanCatalog cat = catalog({asset("a1b2", {win("w-start", 0, 5), win("w-end", 5, 9)}), asset("c3")});
  struct Case {
    std::string asset_id, window_id;
    std::optional<std::pair<std::string, std::string>> before;
    std::string asset_after, window_after;
  };
  // Both ids must resolve or neither is touched: "a1" alone would complete to "a1b2", but "w-"
  // fits two windows, so the asset id stays as it was. "END" finds w-end as a substring,
  // regardless of case.
  const std::vector<Case> cases = {
      {"a1b2", "w-start", std::nullopt, "a1b2", "w-start"},  // already exact
      {"A1B2", "w-start", std::pair<std::string, std::string>{"A1B2", "w-start"}, "a1b2", "w-start"},
      {"a1", "END", std::pair<std::string, std::string>{"a1", "END"}, "a1b2", "w-end"},
      {"a1", "w-", std::nullopt, "a1", "w-"},      // ambiguous window: nothing changes
      {"zz", "w-end", std::nullopt, "zz", "w-end"},  // unknown asset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asset_id + "/" + c.window_id);
    // Copies are needed because complete_ids writes through its arguments.
    std::string a = c.asset_id, w = c.window_id;
    EXPECT_EQ(PlanCatalogExt::complete_ids(cat, a, w), c.before);
    EXPECT_EQ(a, c.asset_after);
    EXPECT_EQ(w, c.window_after);
  }
}

// Two assets share one id here, to show that the search does not go on to the second when the
// first lacks the window.
TEST(CatalogLookup, ExactLookupsCompareBytesAndTakeTheFirstAsset) {
  const cr::PlanCatalog cat = catalog({asset("a1b2", {win("w1", 0, 5)}, 9, zo_contracts::MediaKind::image),
                                       asset("a1b2", {win("w2", 0, 5)})});
  auto found = PlanCatalogExt::window(cat, "a1b2", "w1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->asset, &cat.assets[0]);
  EXPECT_EQ(found->window, &cat.assets[0].windows[0]);
  EXPECT_FALSE(PlanCatalogExt::window(cat, "a1b2", "w2").has_value());  // only the first asset is searched
  EXPECT_FALSE(PlanCatalogExt::window(cat, "A1B2", "w1").has_value());
  EXPECT_FALSE(PlanCatalogExt::window(cat, "a1b2", "W1").has_value());
  EXPECT_EQ(PlanCatalogExt::asset_kind(cat, "a1b2"), zo_contracts::MediaKind::image);
  // An unknown asset counts as video. The stored asset is an image, so this result can only be the
  // fallback.
  EXPECT_EQ(PlanCatalogExt::asset_kind(cat, "A1B2"), zo_contracts::MediaKind::video);
}

// A run passes a seam if the windows are at most 0.1 s apart or overlapping and no cut lies within
// 0.2 s on either side. With the seam at 5 s, a cut at 4.8 s ends the run there, while one at
// 4.799999 s lets it go on to 10 s.
TEST(WindowRuns, RunGoesOnThroughSeamsWithoutCutsInTimeOrder) {
  struct Case {
    const char* name;
    std::vector<cr::CatalogWindow> windows;
    std::string start;
    std::int64_t end_us;
  };
  // The windows are followed by time and not by list order: w3, w1, w2 still runs from w1 to 15 s.
  const std::vector<Case> cases = {
      {"two joined", {win("w1", 0, 5'000'000), win("w2", 5'000'000, 10'000'000)}, "w1", 10'000'000},
      {"cut 0.2 s before the seam", {win("w1", 0, 5'000'000, {4'800'000}), win("w2", 5'000'000, 10'000'000)}, "w1",
       5'000'000},
      {"cut just beyond 0.2 s", {win("w1", 0, 5'000'000, {4'799'999}), win("w2", 5'000'000, 10'000'000)}, "w1",
       10'000'000},
      {"cut in the next window", {win("w1", 0, 5'000'000), win("w2", 5'000'000, 10'000'000, {5'200'000})}, "w1",
       5'000'000},
      {"gap of 0.1 s", {win("w1", 0, 5'000'000), win("w2", 5'100'000, 10'000'000)}, "w1", 10'000'000},
      {"gap beyond 0.1 s", {win("w1", 0, 5'000'000), win("w2", 5'100'001, 10'000'000)}, "w1", 5'000'000},
      {"overlap of 0.1 s", {win("w1", 0, 5'000'000), win("w2", 4'900'000, 10'000'000)}, "w1", 10'000'000},
      {"out of time order",
       {win("w3", 10'000'000, 15'000'000), win("w1", 0, 5'000'000), win("w2", 5'000'000, 10'000'000)}, "w1",
       15'000'000},
      {"last window", {win("w1", 0, 5'000'000), win("w2", 5'000'000, 10'000'000)}, "w2", 10'000'000},
      {"unknown window", {win("w1", 0, 5'000'000)}, "w9", 42'000'000},
      {"no windows", {}, "w1", 42'000'000},
      {"not limited to the duration", {win("w1", 0, 40'000'000), win("w2", 40'000'000, 50'000'000)}, "w1", 50'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 42 s duration is the answer when the start window is not found. It is no upper limit,
    // since one row runs on to 50 s.
    EXPECT_EQ(CatalogAssetExt::extended_end_us(asset("a1", c.windows, 42'000'000), c.start), c.end_us);
  }
}

// Comparing the whole struct also checks that fields not passed to plain keep their default
// values.
TEST(WindowRuns, PlainAssetCarriesOnlyItsArguments) {
  const auto a = CatalogAssetExt::plain("a1", "海边.mov", zo_contracts::MediaKind::image, 7, {win("w1", 0, 7)});
  cr::CatalogAsset expected;
  expected.asset_id = "a1";
  expected.name = "海边.mov";
  expected.kind = zo_contracts::MediaKind::image;
  expected.duration_us = 7;
  expected.windows = {win("w1", 0, 7)};
  EXPECT_EQ(a, expected);
}

}  // namespace
}  // namespace zo_creative_tools
