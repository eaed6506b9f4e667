#pragma once
// The first user message of a first-generation planning run.

#include <cstdint>
#include <span>
#include <string>

#include "zo_contracts/creative/catalog.hpp"
#include "zo_creative_agent/records.hpp"
#include "zo_creative_agent/styles.hpp"

namespace zo_creative_agent {

struct StoryGuide;

// Everything the model must know about the run, the story guide (may be null) included, ending on
// the work order of a fill-only run or the usual order of tool calls. Never fails.
std::string opening_message(const AgentInput& input, const zo_contracts::creative::PlanCatalog& catalog,
                            const StoryGuide* guide, std::span<const StyleDef> styles);

}  // namespace zo_creative_agent
