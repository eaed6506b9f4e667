/*
 * Fixes the wording shared by the creative checks: how several problems are joined into one
 * refusal, how blank texts are named, and how seconds and ids are printed. Other checks build
 * their messages from these pieces, so a change in a separator or in rounding shows up in their
 * texts as well.
 */
#include "zo_creative_tools/refusals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zo_creative_tools {
namespace {

TEST(ProblemLists, OneProblemStandsAloneAndMoreAreNumberedUnderTheHeader) {
  struct Case {
    const ProblemListForm* form;
    std::vector<std::string> problems;
    std::string message;
  };
  // A single problem is passed through without header or number. From two on, the form supplies
  // the header and the separator: the cut plan form puts each problem on its own line, the other
  // two use spaces.
  const std::vector<Case> cases = {
      {&kStoryForm, {"b1 没有写 groups"}, "b1 没有写 groups"},
      {&kCutPlanForm, {"缺少 cut_plan.reason"}, "缺少 cut_plan.reason"},
      {&kStoryForm, {"甲", "乙"}, "场景组与故事有 2 个问题，一次改完：（1）甲 （2）乙"},
      {&kCutPlanForm, {"甲", "乙"}, "cut_plan 有 2 个问题，一次改完：\n（1）甲\n（2）乙"},
      {&kPlacementForm, {"甲", "乙", "丙"}, "场景组与镜头排列有 3 个问题，一次改完：（1）甲 （2）乙 （3）丙"},
      // Identical findings are both listed and counted.
      {&kStoryForm, {"甲", "甲"}, "场景组与故事有 2 个问题，一次改完：（1）甲 （2）甲"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = problem_list_refusal(*c.form, c.problems);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.form->code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(r.error().details.has_value());
  }
  // An empty list is success, so callers can pass on whatever they collected without testing it
  // first.
  EXPECT_TRUE(problem_list_refusal(kStoryForm, std::vector<std::string>{}).has_value());

  // The placement check names the beat in front of either form.
  const std::vector<std::pair<std::vector<std::string>, std::string>> placed = {
      {{"甲"}, "b2：甲"},
      {{"甲", "乙"}, "b2：场景组与镜头排列有 2 个问题，一次改完：（1）甲 （2）乙"},
  };
  // The beat stands once before the whole message, ahead of the header, and not before each
  // problem.
  for (const auto& [problems, message] : placed) {
    SCOPED_TRACE(message);
    auto r = problem_list_refusal(kPlacementForm, problems, "b2");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "invalid_fill");
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(RequiredTexts, FirstBlankFieldInOrderIsNamed) {
  struct Case {
    std::string title, theme;
    std::string message;  // empty: accepted
  };
  // Blank includes the ideographic space U+3000, tabs and line breaks, not only the empty string.
  // With both fields blank only `title` is reported, as the check stops at the first.
  const std::vector<Case> cases = {
      {"t", "x", ""},
      {"", "", "缺少 title"},
      {" \u3000 ", "x", "缺少 title"},
      {"t", "\t\n", "缺少 theme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = require_texts(kInvalidScript, {{"title", c.title}, {"theme", c.theme}});
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, kInvalidScript);
    EXPECT_EQ(r.error().message, c.message);
    // Adding the beat changes only the front of the message, so a refusal can be made first and
    // placed later.
    EXPECT_EQ(for_beat("b3", r.error()).message, "b3：" + c.message);
  }
}

TEST(MessagePieces, SecondsRoundTheExactValueTiesToEven) {
  // 2,250,000 is exactly 2.25, a tie, and goes to the even digit: 2.2 and not 2.3. 60,000,001
  // loses its last microsecond in print.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {2'500'000, "2.5"}, {2'250'000, "2.2"}, {100'000, "0.1"}, {60'000'001, "60.0"}, {0, "0.0"}, {-1'500'000, "-1.5"},
  };
  for (const auto& [us, text] : cases) {
    SCOPED_TRACE(us);
    EXPECT_EQ(seconds_text(us), text);
  }
  // Whole seconds follow the same rule: 2.5 goes to the even 2, 2.9 to 3.
  EXPECT_EQ(whole_seconds_text(2.5), "2");
  EXPECT_EQ(whole_seconds_text(2.9), "3");
  const std::vector<std::string> ids = {"b1", "b2"};
  EXPECT_EQ(join(ids), "b1、b2");
  // The ids serve as problem texts here. Problems of one beat are separated by "；", unlike the "、"
  // between ids.
  EXPECT_EQ(beat_problems("b1", ids), "b1：b1；b2");
}

}  // namespace
}  // namespace zo_creative_tools
