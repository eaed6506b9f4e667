// The window prompt: the skill fragment byte for byte, looked up in the data root's skill folders.

#include <gtest/gtest.h>

#include "visual_fixture.hpp"
#include "zo_understanding_agent/prompt.hpp"

namespace zo_understanding_agent_visual_test {
namespace {

std::string outcome(const zo_contracts::Result<std::string>& r) { return r ? "ok " + *r : error_text(r.error()); }

TEST(Prompt, WindowPromptFromSkill) {
  const std::string fenced = "### system\n```text\n\n  看画面。\n回答 JSON。  \n\n```\n";
  struct Row {
    std::string label, folder, window_md, version, expected;
  };
  for (const Row& r : std::vector<Row>{
           {"text kept byte for byte", "skills", fenced, "v1", "ok \n  看画面。\n回答 JSON。  \n"},
           {"pack folder", "pack/skills", "### system\n```text\n{placeholder} stays\n```\n", "v1",
            "ok {placeholder} stays"},
           {"only another version", "skills", fenced, "v2",
            "skill_missing 找不到 skill：material-understanding v1 [looked in <root>/pack/skills/material-understanding/v1, "
            "<root>/skills/material-understanding/v1]"},
           {"no such fragment", "skills", "### user\n```text\nx\n```\n", "v1",
            "skill_invalid skill material-understanding v1 里没有片段 window.system"},
       }) {
    SCOPED_TRACE(r.label);
    zo_test::TempDir dir;
    write_understanding_skill(dir.path / r.folder, r.window_md, r.version);
    std::string got = outcome(window_prompt(dir.path));
    for (auto at = got.find(dir.path.string()); at != std::string::npos; at = got.find(dir.path.string()))
      got.replace(at, dir.path.string().size(), "<root>");
    EXPECT_EQ(got, r.expected);
  }
}

TEST(Prompt, PackSkillComesFirstAndEditsShowAtOnce) {
  zo_test::TempDir dir;
  write_understanding_skill(dir.path / "skills", "### system\n```text\nshared\n```\n");
  EXPECT_EQ(outcome(window_prompt(dir.path)), "ok shared");
  write_understanding_skill(dir.path / "pack" / "skills", "### system\n```text\npack\n```\n");
  EXPECT_EQ(outcome(window_prompt(dir.path)), "ok pack");
  write_understanding_skill(dir.path / "pack" / "skills", "### system\n```text\nedited\n```\n");
  EXPECT_EQ(outcome(window_prompt(dir.path)), "ok edited");
}

}  // namespace
}  // namespace zo_understanding_agent_visual_test
