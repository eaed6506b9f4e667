#pragma once
// The tools the first-generation planner offers with every turn.

#include <optional>

#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_creative_agent/records.hpp"

namespace zo_creative_agent {

// The tool objects {"description", "name", "parameters"} in their fixed order. A fill-only run
// (a fixed script) offers the six material and guide tools and "submit_fill"; "ask_user" is left
// out once the brief carries answers. Never fails.
zo_contracts::json::Value v1_tool_specs(const AgentOptions& options, const zo_contracts::creative::CreativeBrief& brief,
                                        const std::optional<zo_contracts::creative::CreativeScript>& fixed_script);

}  // namespace zo_creative_agent
