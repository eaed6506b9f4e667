#pragma once
// The window model's system prompt: the fragment "window.system" of the skill
// "material-understanding" v1, read from the skill folders of a data root at every call.

#include <filesystem>
#include <string>

#include "zo_agent_runtime/skill.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_understanding_agent {

// The skill, from {root}/pack/skills first, then the resources' skills folder.
zo_contracts::Result<zo_agent_runtime::skill::Skill> load_understanding_skill(const std::filesystem::path& root);

// The fragment's text exactly as the skill holds it.
zo_contracts::Result<std::string> window_prompt(const std::filesystem::path& root);

}  // namespace zo_understanding_agent
