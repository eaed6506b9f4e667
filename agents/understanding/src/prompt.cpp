// The window prompt, taken from the understanding skill.

#include "zo_understanding_agent/prompt.hpp"

namespace zo_understanding_agent {

using zo_agent_runtime::skill::Skill;
using zo_agent_runtime::skill::SkillPaths;
using zo_contracts::Result;

Result<Skill> load_understanding_skill(const std::filesystem::path& root) {
  return SkillPaths::of(root).find("material-understanding", "v1");
}

Result<std::string> window_prompt(const std::filesystem::path& root) {
  const Skill skill = ZO_TRY(load_understanding_skill(root));
  return std::string(ZO_TRY(skill.fragment("window.system")));
}

}  // namespace zo_understanding_agent
