// Versioned prompt files and the two skills of the creative agents.

#include "zo_creative_agent/prompts.hpp"

#include <fmt/format.h>

#include "zo_contracts/layout.hpp"
#include "zo_contracts/visual/vocabulary.hpp"

namespace zo_creative_agent {

namespace fs = std::filesystem;
using zo_agent_runtime::skill::Skill;
using zo_agent_runtime::skill::SkillPaths;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::creative::StoryKind;

namespace {

// The file name comes from the vocabulary's name for the kind, so renaming a kind there means
// renaming its prompt file too.
std::string kind_file(StoryKind kind) { return fmt::format("{}.md", zo_contracts::visual::name_of(kind)); }

}  // namespace

// Returns the whole file with the version found in it. A text without a version is refused, so
// callers can count on having one.
Result<VersionedPrompt> read_versioned(const fs::path& path) {
  auto text = zo_agent_runtime::skill::read_text_file(path);
  if (!text)
    return std::unexpected(
        ToolError("prompt_missing", "找不到创作提示词").with_details(fmt::format("{}: {}", path.string(), text.error())));
  auto version = zo_agent_runtime::skill::version_of_line(*text);
  if (!version) return std::unexpected(ToolError("prompt_invalid", "创作提示词缺少版本").with_details(path.string()));
  return VersionedPrompt{std::move(*text), std::move(*version)};
}

Result<VersionedPrompt> load_system_prompt(const fs::path& root, bool second_generation) {
  if (second_generation) {
    Skill skill = ZO_TRY(load_planning_skill(root));
    // Asked for while the skill is still whole; its body is moved out in the next statement.
    std::string version = ZO_TRY(skill.prompt_version());
    return VersionedPrompt{std::move(skill.body), std::move(version)};
  }
  return read_versioned(zo_contracts::layout::resources_or(root) / "prompts" / "creative" / "system.md");
}

Result<VersionedPrompt> load_kind_prompt(const fs::path& root, StoryKind kind) {
  return read_versioned(zo_contracts::layout::resources_or(root) / "prompts" / "creative" / "kinds" / kind_file(kind));
}

// The path is resolved by the skill rather than built from the resources root as in
// load_kind_prompt, and a failure there is returned before any reading.
Result<VersionedPrompt> load_skill_kind_prompt(const Skill& skill, StoryKind kind) {
  fs::path path = ZO_TRY(skill.file("kinds/" + kind_file(kind)));
  return read_versioned(path);
}

// The version is fixed here, so moving the planner to another skill version is a change to this
// line.
Result<Skill> load_planning_skill(const fs::path& root) {
  return SkillPaths::of(root).find("creative-planning", "v2");
}

Result<Skill> load_repair_skill(const fs::path& root) { return SkillPaths::of(root).find("comment-repair", "v1"); }

}  // namespace zo_creative_agent
