#pragma once
// The repair run's opening user message, made of the skill's fragments.

#include <string>

#include "zo_agent_runtime/skill.hpp"
#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/repair/repairer.hpp"
#include "zo_plan_repair/plan_repair.hpp"

namespace zo_creative_agent::repair {

// The opening user message: the comments, then every beat with its slots, open or locked.
zo_contracts::Result<std::string> opening(const zo_agent_runtime::skill::Skill& skill, const RepairInput& input,
                                          const creative::PlanCatalog& catalog,
                                          const zo_plan_repair::RepairTargets& targets);

}  // namespace zo_creative_agent::repair
