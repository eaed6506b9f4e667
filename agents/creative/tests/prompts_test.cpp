// Versioned prompt files, the kind prompts and the two skills.

#include "zo_creative_agent/prompts.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zo_contracts/layout.hpp"
#include "zo_test/files.hpp"
#include "zo_test/layout.hpp"
#include "zo_test/temp_dir.hpp"

namespace zo_creative_agent {
namespace {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::creative::StoryKind;

// "version|text", or "code message [details]" for an error (details only when asked).
std::string outcome(const Result<VersionedPrompt>& r, bool with_details = false) {
  // The version and the text share one string, so a single comparison checks both. The text keeps
  // its version line, which is why a version shows up twice in a success string.
  if (r) return fmt::format("{}|{}", r->version, r->text);
  if (with_details && r.error().details) return fmt::format("{} {} [{}]", r.error().code, r.error().message, *r.error().details);
  return fmt::format("{} {}", r.error().code, r.error().message);
}

constexpr const char* kInvalid = "prompt_invalid 创作提示词缺少版本";

TEST(ReadVersionedTest, VersionLineForms) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty file", "", kInvalid},
      {"only the version line, no line feed", "<!-- version: 3 -->", "3|<!-- version: 3 -->"},
      {"carriage return before the line feed", "<!-- version: 3 -->\r\nbody", "3|<!-- version: 3 -->\r\nbody"},
      {"blank version", "<!-- version:    -->\nbody", kInvalid},
      {"nothing between the markers", "<!-- version:-->", kInvalid},
      {"no blank before version:", "<!--version: 3 -->\nbody", kInvalid},
      {"no blanks after the colon or before -->", "<!-- version:3-->\nbody", "3|<!-- version:3-->\nbody"},
      {"version not on the first line", "intro\n<!-- version: 3 -->\n", kInvalid},
      {"text after the closing marker", "<!-- version: 3 --> x\n", kInvalid},
      {"version is any text, trimmed", "<!-- version: \u3000v2 beta\t-->\n# Hi\n", "v2 beta|<!-- version: \u3000v2 beta\t-->\n# Hi\n"},
  };
  zo_test::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one p.md, so each write must replace the previous text completely or a case
    // would read its neighbour's version line.
    zo_test::write_text(tmp.path / "p.md", c.text);
    EXPECT_EQ(outcome(read_versioned(tmp.path / "p.md")), c.expected);
  }
}

// A file that is absent, is not valid UTF-8 or is a folder gives the same code and message. Only
// the details tell the causes apart, so they must not be empty.
TEST(ReadVersionedTest, UnreadableFilesAreMissingWithTheFileError) {
  zo_test::TempDir tmp;
  // The version line here is valid, so the refusal can only come from the body: byte e9 opens a
  // multi-byte UTF-8 sequence, and the "t" after it cannot continue one.
  zo_test::write_text(tmp.path / "latin1.md", "<!-- version: 1 -->\n\xe9t\xe9\n");
  fs::create_directories(tmp.path / "folder.md");
  for (const char* name : {"absent.md", "latin1.md", "folder.md"}) {
    SCOPED_TRACE(name);
    Result<VersionedPrompt> r = read_versioned(tmp.path / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(outcome(r), "prompt_missing 找不到创作提示词");
    // The fallback to "" makes absent details fail in the same way as details that are present but
    // blank.
    EXPECT_FALSE(r.error().details.value_or("").empty());
  }
}

// With false as second argument the system prompt comes from prompts/creative/system.md, and each
// kind from its own file under kinds. The event file is never written: a kind without a file is an
// error and does not fall back to another kind.
TEST(PromptLoadTest, FirstGenerationFilesUnderTheResources) {
  zo_test::TempDir tmp;
  zo_test::write_text(tmp.path / "prompts/creative/system.md", "<!-- version: s1 -->\nsystem\n");
  zo_test::write_text(tmp.path / "prompts/creative/kinds/daily.md", "<!-- version: d4 -->\ndaily\n");
  zo_test::write_text(tmp.path / "prompts/creative/kinds/travel.md", "<!-- version: t1 -->\ntravel\n");
  EXPECT_EQ(outcome(load_system_prompt(tmp.path, false)), "s1|<!-- version: s1 -->\nsystem\n");
  EXPECT_EQ(outcome(load_kind_prompt(tmp.path, StoryKind::daily)), "d4|<!-- version: d4 -->\ndaily\n");
  Result<VersionedPrompt> event = load_kind_prompt(tmp.path, StoryKind::event);
  EXPECT_EQ(outcome(event), "prompt_missing 找不到创作提示词");
  EXPECT_TRUE(event.error().details.has_value());
}

TEST(PromptLoadTest, FixedResourcesFolderWinsOverTheRoot) {
  zo_test::TempDir caller, resources;
  const zo_test::ScopedLayout layout;
  // Both folders hold a system.md and differ only in the version. Once init has set the resources
  // folder, the loader reads from there even though the test passes the caller's folder.
  zo_contracts::layout::init(resources.path, std::nullopt);
  zo_test::write_text(caller.path / "prompts/creative/system.md", "<!-- version: caller -->\n");
  zo_test::write_text(resources.path / "prompts/creative/system.md", "<!-- version: fixed -->\n");
  EXPECT_EQ(load_system_prompt(caller.path, false).value().version, "fixed");
}

// Builds a SKILL.md: front matter between the two "---" lines, then the body. The file list goes
// between brackets unquoted, so an empty argument gives "files: []". The version in the front
// matter is that of the skill; the prompt version is read from the body.
std::string skill_md(std::string_view id, std::string_view version, std::string_view files, std::string_view body) {
  return fmt::format("---\nid: {}\nversion: {}\ntier: core\nagent: planner\nphases:\n  - name: plan\n    tools: [a]\n"
                     "files: [{}]\n---\n{}",
                     id, version, files, body);
}

// With true the system prompt is the body of the planning skill. Its version is 7, from the
// comment in the body, and not the v2 of the front matter and the folder.
TEST(PromptLoadTest, SecondGenerationReadsThePlanningSkill) {
  zo_test::TempDir tmp;
  const fs::path dir = tmp.path / "pack/skills/creative-planning/v2";
  zo_test::write_text(dir / "SKILL.md", skill_md("creative-planning", "v2", "kinds/daily.md", "<!-- version: 7 -->\nplan\n"));
  zo_test::write_text(dir / "kinds/daily.md", "<!-- version: k2 -->\nskill daily\n");
  // This file exists on disk but is missing from the skill's file list, which has only
  // kinds/daily.md. The list decides what may be loaded, so asking for travel is refused below.
  zo_test::write_text(dir / "kinds/travel.md", "<!-- version: k3 -->\nnot listed\n");

  EXPECT_EQ(outcome(load_system_prompt(tmp.path, true)), "7|<!-- version: 7 -->\nplan\n");
  auto skill = load_planning_skill(tmp.path);
  ASSERT_TRUE(skill) << skill.error().to_string();
  EXPECT_EQ(outcome(load_skill_kind_prompt(*skill, StoryKind::daily)), "k2|<!-- version: k2 -->\nskill daily\n");
  EXPECT_EQ(outcome(load_skill_kind_prompt(*skill, StoryKind::travel)), "skill_invalid skill 没有列出文件 kinds/travel.md");
}

// The steps build on one another in a single folder: first no skill exists at all, then a planning
// skill whose body lacks a version line, then a repair skill.
TEST(PromptLoadTest, SkillErrors) {
  zo_test::TempDir tmp;
  EXPECT_EQ(outcome(load_system_prompt(tmp.path, true)), "skill_missing 找不到 skill：creative-planning v2");
  EXPECT_EQ(load_repair_skill(tmp.path).error().message, "找不到 skill：comment-repair v1");
  zo_test::write_text(tmp.path / "pack/skills/creative-planning/v2/SKILL.md",
                      skill_md("creative-planning", "v2", "", "no version\n"));
  EXPECT_EQ(outcome(load_system_prompt(tmp.path, true)), "skill_invalid skill creative-planning v2 的提示词缺少版本");
  // This skill lies under skills and not under pack/skills like the planning one, so both places
  // are searched. Its body has no version line either and still loads: that check belongs to
  // load_system_prompt, not to load_repair_skill.
  zo_test::write_text(tmp.path / "skills/comment-repair/v1/SKILL.md", skill_md("comment-repair", "v1", "", "x\n"));
  EXPECT_EQ(load_repair_skill(tmp.path).value().id, "comment-repair");
}

}  // namespace
}  // namespace zo_creative_agent
