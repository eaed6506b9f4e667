#pragma once
// The creative agents' instructions: versioned prompt files under the resources folder and the two
// skills. Nothing is cached: every call reads the files again.

#include <filesystem>
#include <string>

#include "zo_agent_runtime/skill.hpp"
#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_creative_agent {

// A prompt file's whole text (version line included) and the trimmed version of that line.
struct VersionedPrompt {
  std::string text;
  std::string version;

  friend bool operator==(const VersionedPrompt&, const VersionedPrompt&) = default;
};

// prompt_missing when the file cannot be read as UTF-8 text, prompt_invalid without a version line.
zo_contracts::Result<VersionedPrompt> read_versioned(const std::filesystem::path& path);

// The planning skill's prompt for the second generation, else "prompts/creative/system.md".
zo_contracts::Result<VersionedPrompt> load_system_prompt(const std::filesystem::path& root, bool second_generation);
// "prompts/creative/kinds/{kind}.md".
zo_contracts::Result<VersionedPrompt> load_kind_prompt(const std::filesystem::path& root,
                                                       zo_contracts::creative::StoryKind kind);
// The planning skill's listed file "kinds/{kind}.md".
zo_contracts::Result<VersionedPrompt> load_skill_kind_prompt(const zo_agent_runtime::skill::Skill& skill,
                                                             zo_contracts::creative::StoryKind kind);
// "creative-planning" v2.
zo_contracts::Result<zo_agent_runtime::skill::Skill> load_planning_skill(const std::filesystem::path& root);
// "comment-repair" v1.
zo_contracts::Result<zo_agent_runtime::skill::Skill> load_repair_skill(const std::filesystem::path& root);

}  // namespace zo_creative_agent
