/*
 * Checks the numbering of ids, the pruning of suggestions and the layer query on small reviews
 * built in memory. Each numbering row is normalized twice, and the second run must leave the whole
 * record equal.
 */
#include <gtest/gtest.h>

#include "zo_review/plan_review_ext.hpp"

namespace {
using namespace zo_contracts::creative;
using zo_review::normalize;
using zo_review::ran;

ReviewIssue issue(std::string id) {
  ReviewIssue i;
  i.kind = ReviewKind::cut_jump;
  i.detail = "d";
  i.id = std::move(id);
  return i;
}

TEST(PlanReview, Normalize) {
  struct Row {
    const char* label;
    std::vector<std::string> ids;
    std::vector<std::string> want;
  };
  // In the third row r1, r2 and r4 are taken, so the first empty id becomes r3 and the next passes
  // over r4 to r5.
  const Row rows[] = {
      {"fresh ids count from one", {"", "", ""}, {"r1", "r2", "r3"}},
      {"a set id is kept and skipped", {"", "r1", ""}, {"r2", "r1", "r3"}},
      {"the counter skips every taken id", {"r2", "", "r1", "", "r4"}, {"r2", "r3", "r1", "r5", "r4"}},
      {"other ids stay as they are", {"x", ""}, {"x", "r1"}},
      {"no issues", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    PlanReview r;
    for (const auto& id : row.ids) r.issues.push_back(issue(id));
    normalize(r);
    std::vector<std::string> got;
    for (const auto& i : r.issues) got.push_back(i.id);
    EXPECT_EQ(got, row.want);
    const PlanReview once = r;
    normalize(r);
    EXPECT_EQ(r, once);
  }
}

TEST(PlanReview, NormalizeDropsSuggestionIdsThatNameNoIssue) {
  PlanReview r;
  r.issues = {issue("r1"), issue("")};
  // r2 names no issue until the second one is numbered; it survives because pruning comes after
  // numbering, while "gone" and the empty id are dropped.
  r.suggestions.push_back({"s1", {"r1", "gone", "r2", ""}, "t", std::nullopt, {}});
  r.suggestions.push_back({"s2", {"gone"}, "t", std::nullopt, {}});
  normalize(r);
  EXPECT_EQ(r.issues[1].id, "r2");
  EXPECT_EQ(r.suggestions[0].issue_ids, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(r.suggestions[1].issue_ids.empty());
  // A suggestion left without issue ids is kept.
  ASSERT_EQ(r.suggestions.size(), 2u);
}

TEST(PlanReview, Ran) {
  struct Row {
    std::vector<ReviewLayer> layers;
    bool rules, frames, model;
  };
  // Once any layer is named, rules has to be named too, as the second row shows.
  const Row rows[] = {
      {{}, true, false, false},
      {{ReviewLayer::frames}, false, true, false},
      {{ReviewLayer::rules, ReviewLayer::model}, true, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.layers.size());
    PlanReview r;
    r.layers = row.layers;
    EXPECT_EQ(ran(r, ReviewLayer::rules), row.rules);
    EXPECT_EQ(ran(r, ReviewLayer::frames), row.frames);
    EXPECT_EQ(ran(r, ReviewLayer::model), row.model);
  }
}

}  // namespace
