#pragma once
// The body of the "submit_repair" tool and the schema of its arguments.

#include <filesystem>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/repair/repairer.hpp"
#include "zo_creative_agent/tool_context.hpp"
#include "zo_plan_repair/plan_repair.hpp"

namespace zo_creative_agent::repair {

// The "RepairSubmission" definition of "contracts/schema.json" with its references, the candidates
// without "manual" and "speed".
zo_contracts::Result<json::Value> submission_tool_schema(const std::filesystem::path& root);

// Checks one submission and applies it to a copy of the plan's fill; the plan is never changed.
zo_contracts::Result<Submitted> submit_repair(const RepairInput& input, const zo_plan_repair::RepairTargets& targets,
                                              const ToolContext& tools, const LookedAt& looked_at,
                                              const json::Value& arguments);

}  // namespace zo_creative_agent::repair
