// Reading a loaded skill: limits, phases, listed files, the prompt version and fragment rendering.

#include <gtest/gtest.h>

#include "skill_fixture.hpp"

namespace zo_agent_runtime::testing {
namespace {

using skill::RenderValue;
using skill::Skill;

// Builds one small skill in memory and checks what its read-only lookups return for exact,
// near-miss and absent names, then its prompt version and its fragment rendering. Each lookup
// result passes through outcome, which turns a value or an error into one string, so a table row
// can state either kind of expectation. The "plan" phase is declared twice and one limit is 0 on
// purpose: rows below rely on the first "plan" being found and on 0 counting as a declared limit.
Skill demo() {
  Skill s;
  s.id = "demo";
  s.version = "v1";
  s.dir = "/res/skills/demo/v1";
  s.phases = {{"plan", {"a"}}, {"fill", {"b"}}, {"plan", {"c"}}};
  s.limits = {{"turns", 12}, {"zero", 0}};
  s.files = {"kinds/travel.md"};
  return s;
}

template <class T>
std::string outcome(const zo_contracts::Result<T>& r) {
  if (!r) return error_text(r.error());
  // A phase lookup yields a pointer, so the result is dereferenced once for the pointer and again
  // for the phase; {"plan", {"a"}} prints as plan:a.
  if constexpr (std::is_same_v<T, const skill::Phase*>) return fmt::format("{}:{}", (*r)->name, fmt::join((*r)->tools, ","));
  else if constexpr (std::is_same_v<T, std::filesystem::path>) return r->string();
  else return fmt::format("{}", *r);
}

TEST(SkillLookup, LimitsPhasesFiles) {
  const Skill s = demo();
  struct Row {
    std::string label, got, expected;
  };
  // Names match exactly: a capital letter, a trailing space or a leading "./" each turns a hit
  // into an error. A listed file comes back joined to the skill's dir.
  for (const Row& r : std::vector<Row>{
           {"limit", outcome(s.limit("turns")), "12"},
           {"limit of 0", outcome(s.limit("zero")), "0"},
           {"limit not declared", outcome(s.limit("Turns")), "skill_invalid skill 的 limits 里没有 Turns"},
           {"first phase of a name", outcome(s.phase("plan")), "plan:a"},
           {"other phase", outcome(s.phase("fill")), "fill:b"},
           {"phase not declared", outcome(s.phase("plan ")), "skill_invalid skill 里没有阶段 plan "},
           {"listed file", outcome(s.file("kinds/travel.md")), "/res/skills/demo/v1/kinds/travel.md"},
           {"same file written otherwise", outcome(s.file("./kinds/travel.md")),
            "skill_invalid skill 没有列出文件 ./kinds/travel.md"},
           {"unlisted file", outcome(s.file("kinds/daily.md")), "skill_invalid skill 没有列出文件 kinds/daily.md"},
       }) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(r.got, r.expected);
  }
}

TEST(SkillLookup, PromptVersion) {
  const std::string missing = "skill_invalid skill demo v1 的提示词缺少版本";
  struct Row {
    std::string body, expected;
  };
  // The version must be on the body's first line, with the marker spelled exactly. Blanks around
  // the value are trimmed, so "version:3-->" and "version: 3 -->" both give 3, while a value of
  // blanks counts as missing. A carriage return is accepted before a newline but not at the end of
  // the body, and a space after the closing marker is refused.
  for (const Row& r : std::vector<Row>{
           {"<!-- version: 3 -->\nprompt", "3"},
           {"<!-- version:3-->\nprompt", "3"},
           {"<!-- version: 2.1 beta -->", "2.1 beta"},
           {"<!-- version: 3 -->\r\nprompt", "3"},
           {"<!-- version: 3 -->\r", missing},
           {"<!--version: 3 -->\n", missing},
           {"<!-- Version: 3 -->\n", missing},
           {"<!-- version: 3 --> \n", missing},
           {"<!-- version:   -->\n", missing},
           {"<!-- version:-->", missing},
           {"prompt\n<!-- version: 3 -->\n", missing},
           {"", missing},
       }) {
    SCOPED_TRACE(r.body);
    Skill s = demo();
    s.body = r.body;
    EXPECT_EQ(outcome(s.prompt_version()), r.expected);
    // Reading the version must leave the body whole, header line included.
    EXPECT_EQ(s.body, r.body);
  }
}

TEST(SkillLookup, Render) {
  Skill s = demo();
  struct Row {
    std::string label, text;
    std::vector<RenderValue> values;
    std::string expected;
  };
  // Only a brace pair around lowercase letters, digits and underscores is a placeholder; other
  // braces stay literal. In "{{x}}" the outer pair is text and the inner one is filled, giving
  // "{1}". Filled text is not scanned again, so a value of "{y}" needs no y.
  const std::vector<Row> rows = {
      {"no brace", "纯文本", {}, "纯文本"},
      {"no brace with values", "plain", {{"x", "1"}}, "plain"},
      {"placeholder", "调用 {next} 吧", {{"next", "submit_fill"}}, "调用 submit_fill 吧"},
      {"double braces", "{{x}}", {{"x", "1"}}, "{1}"},
      {"unclosed", "{x", {{"x", "1"}}, "{x"},
      {"not keys", "{} { x } {X} {a-b}", {{"x", "1"}}, "{} { x } {X} {a-b}"},
      {"json object", R"({"k": 1})", {{"k", "2"}}, R"({"k": 1})"},
      {"brace then placeholder", "{ {x}", {{"x", "1"}}, "{ 1"},
      {"first value wins", "{x}", {{"x", "1"}, {"x", "2"}}, "1"},
      {"values are not scanned", "{x}", {{"x", "{y}"}}, "{y}"},
      {"digits and underscore", "{a_1}{b2}", {{"a_1", "α"}, {"b2", "β"}, {"unused", "z"}}, "αβ"},
      {"missing value", "{x} {y}", {{"x", "1"}}, "skill_invalid 片段 t.x 缺少 {y} 的值"},
      {"missing value after a filled one", "{x}{x}{z}", {{"x", "1"}}, "skill_invalid 片段 t.x 缺少 {z} 的值"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // Replaces the whole fragment table, so after the loop "t.x" still holds the last row's text,
    // "{x}{x}{z}".
    s.fragments = {{"t.x", r.text}};
    EXPECT_EQ(outcome(s.render("t.x", r.values)), r.expected);
  }
  EXPECT_EQ(outcome(s.render("t.missing")), "skill_invalid skill demo v1 里没有片段 t.missing");
  // Uses the text left by the last row: x fills twice and z once, giving 112. Reordering the rows
  // changes this result.
  EXPECT_EQ(outcome(s.render("t.x", {{"x", "1"}, {"z", "2"}})), "112");
}

TEST(SkillLookup, FragmentsAndHasFragmentAgree) {
  Skill s = demo();
  s.fragments = {{"loop.idle_nudge", "a"}, {"loop.hurry", ""}};
  for (std::string name : {"loop.idle_nudge", "loop.hurry", "loop.idle_nudge ", "Loop.hurry", "loop", ""}) {
    SCOPED_TRACE(name);
    auto f = s.fragment(name);
    // Both lookups must apply the same exact matching, so a caller may test with has_fragment and
    // then rely on fragment.
    EXPECT_EQ(s.has_fragment(name), f.has_value());
    if (!f) {
      EXPECT_EQ(error_text(f.error()), "skill_invalid skill demo v1 里没有片段 " + name);
    }
  }
  EXPECT_EQ(s.fragment("loop.hurry").value(), "");
}

}  // namespace
}  // namespace zo_agent_runtime::testing
