#pragma once
// The planner's opening message, composed only of skill fragments: the program fixes the choice,
// order and arguments of the fragments, never their wording.

#include <optional>
#include <span>
#include <string>

#include "zo_agent_runtime/skill.hpp"
#include "zo_contracts/bgm/brief.hpp"
#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/speed.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/records.hpp"
#include "zo_creative_agent/story_guide.hpp"
#include "zo_creative_agent/styles.hpp"

namespace zo_creative_agent::second::texts {

// The first user message of a planning run (without the fixed-candidates fragment that the run
// appends itself).
zo_contracts::Result<std::string> opening(const zo_agent_runtime::skill::Skill& skill, const AgentInput& input,
                                          const zo_contracts::creative::PlanCatalog& catalog,
                                          const StoryGuide* preset_guide, std::span<const StyleDef> styles,
                                          const std::optional<zo_contracts::SpeedConfig>& speed);

// The music part.
zo_contracts::Result<std::string> song(const zo_agent_runtime::skill::Skill& skill,
                                       const zo_contracts::bgm::BriefBgm& bgm);
// The cue-grid part; empty when it does not apply.
zo_contracts::Result<std::string> grid(const zo_agent_runtime::skill::Skill& skill,
                                       const zo_contracts::bgm::BriefBgm& bgm,
                                       const zo_contracts::creative::PlanCatalog& catalog);
// The feedback-and-requirements part; empty when it does not apply.
zo_contracts::Result<std::string> requirements(const zo_agent_runtime::skill::Skill& skill,
                                               const zo_contracts::creative::CreativeBrief& brief);

}  // namespace zo_creative_agent::second::texts
