/*
 * Passes parsed tool arguments to ask_user_questions and checks that it returns the trimmed,
 * non-blank strings in order, or one fixed error.
 */
#include "zo_creative_agent/questions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_context_fixtures.hpp"

namespace zo_creative_agent {
namespace {

using namespace testing;

TEST(AskUserQuestions, KeepsOneToThreeTrimmedTexts) {
  struct Case {
    const char* args;
    std::vector<std::string> questions;  // empty: refused
  };
  // The limit of three applies after blanks and non-strings are dropped: six entries with three
  // usable ones pass, four usable ones are refused rather than cut.
  const std::vector<Case> cases = {
      {R"({"questions": [" \u3000", "  想突出谁？ "]})", {"想突出谁？"}},
      {R"({"questions": ["a", 3, null, {"q": "b"}, "b", "c"]})", {"a", "b", "c"}},
      {R"({"questions": ["a", "", "b", " ", "c", "  "]})", {"a", "b", "c"}},
      {R"({"questions": []})", {}},
      {R"({"questions": ["a", "b", "c", "d"]})", {}},
      {R"({"questions": [" ", 1]})", {}},
      {R"({"questions": "想突出谁？"})", {}},
      {R"({"question": ["a"]})", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = ask_user_questions(parsed(c.args));
    // An empty list can mark a refusal because a success holds at least one question.
    if (c.questions.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), zo_contracts::ToolError("invalid_questions", "请提出 1–3 个问题"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.questions);
  }
}

}  // namespace
}  // namespace zo_creative_agent
