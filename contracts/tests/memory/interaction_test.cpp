/*
 * Table tests hold the JSON form of an interaction event and the names and labels of its kinds. An
 * event text goes through the reader, and the outcome is compared either as the compact text the
 * writer gives back or as the reader's error text, so one row checks both directions. The kinds
 * then pass through the same reader and writer on their own, and through the label lookup.
 */
#include <gtest/gtest.h>

#include "zo_contracts/memory/interaction.hpp"
#include "zo_contracts/tool_error.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::memory;

// Members may come in any order and are written back in a fixed one, while the keys inside `data`
// come back sorted. A missing `run_id` reads as null, but `data` must be present even though null
// is a valid value for it. A missing field is reported at the closing brace (column 43 in the
// first such row), a duplicate at the end of the repeated key (column 52).
TEST(MemoryInteractionEvent, ReadTable) {
  struct Case {
    const char* text;
    const char* result;  // compact form written back, or the error text
  };
  const Case cases[] = {
      {R"({"at_ms":5,"kind":"exported","run_id":"r","summary":"s","data":{"b":1,"a":[2]}})",
       R"({"at_ms":5,"kind":"exported","run_id":"r","summary":"s","data":{"a":[2],"b":1}})"},
      {R"({"data":null,"summary":"s","kind":"plan_confirmed","at_ms":0})",
       R"({"at_ms":0,"kind":"plan_confirmed","run_id":null,"summary":"s","data":null})"},
      {R"({"at_ms":1,"kind":{"repair_applied":null},"run_id":null,"summary":"","data":3,"extra":true})",
       R"({"at_ms":1,"kind":"repair_applied","run_id":null,"summary":"","data":3})"},
      {R"([7,"comment_added","r","s\nt",[1]])", R"({"at_ms":7,"kind":"comment_added","run_id":"r","summary":"s\nt","data":[1]})"},
      {R"({"at_ms":1,"kind":"exported","summary":"s"})", "missing field `data` at line 1 column 43"},
      {R"({"at_ms":1,"kind":"exported","data":1})", "missing field `summary` at line 1 column 38"},
      {R"({"at_ms":-1,"kind":"exported","summary":"s","data":1})", nullptr},
      {R"({"at_ms":1.0,"kind":"exported","summary":"s","data":1})", nullptr},
      {R"({"at_ms":1e3,"kind":"exported","summary":"s","data":1})", nullptr},
      {R"({"at_ms":1,"kind":"unknown","summary":"s","data":1})", nullptr},
      {R"({"at_ms":1,"kind":"exported","summary":"s","summary":"t","data":1})",
       "duplicate field `summary` at line 1 column 52"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::parse<InteractionEvent>(c.text);
    // The first byte picks the branch: a brace means a written form, other text is the exact
    // error, and nullptr asks only that the parse fails.
    if (c.result && c.result[0] == '{') {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*json::write(*r), c.result);
    } else {
      ASSERT_FALSE(r);
      if (c.result) {
        EXPECT_EQ(r.error().text(), c.result);
      }
    }
  }
}

// The table is kept by hand, so a new kind is untested until it gets a row here.
TEST(MemoryInteractionKind, NamesAndLabels) {
  struct Case {
    InteractionKind kind;
    const char* name;
    const char* label;
  };
  const Case cases[] = {
      {InteractionKind::brief_submitted, "brief_submitted", "提出意图"},
      {InteractionKind::plan_generated, "plan_generated", "生成方案"},
      {InteractionKind::feedback_given, "feedback_given", "用户意见"},
      {InteractionKind::plan_confirmed, "plan_confirmed", "确认方案"},
      {InteractionKind::timeline_edited_after_plan, "timeline_edited_after_plan", "确认后手动修改"},
      {InteractionKind::exported, "exported", "导出视频"},
      {InteractionKind::script_edited, "script_edited", "修改脚本"},
      {InteractionKind::candidate_swapped, "candidate_swapped", "更换候选镜头"},
      {InteractionKind::plan_restored, "plan_restored", "恢复历史方案"},
      {InteractionKind::manual_candidate, "manual_candidate", "手动选取镜头区间"},
      {InteractionKind::comment_added, "comment_added", "评论镜头"},
      {InteractionKind::repair_applied, "repair_applied", "按评论修复"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*json::write(c.kind), std::string("\"") + c.name + "\"");
    EXPECT_EQ(*json::parse<InteractionKind>(std::string("\"") + c.name + "\""), c.kind);
    EXPECT_EQ(kind_label(c.kind), c.label);
  }
}

}  // namespace
