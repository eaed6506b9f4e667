#pragma once
// The one entry through which a planning run asks the creative agent for a plan.

#include <memory>
#include <vector>

#include "zo_agent_runtime/model.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/records.hpp"
#include "zo_creative_agent/tool_context.hpp"

namespace zo_creative_agent {

// With `second_generation` set, hands every argument to the second-generation planner and returns
// its outcome. Otherwise validates the brief, preloads the story guide, opens the conversation (its
// first message also goes to `transcript`) and runs the first-generation loop. Whatever the loop returns, `progress`
// is replaced by what the run holds at its end; an error before the loop leaves it untouched.
// Blocking, on the caller's thread.
zo_contracts::Result<AgentOutcome> run_creative_agent_with_progress(
    const std::shared_ptr<zo_agent_runtime::model::ChatModel>& model, const AgentOptions& options,
    const AgentInput& input, const ToolContext& tools, std::vector<zo_contracts::json::Value>& transcript,
    AgentProgress& progress);

}  // namespace zo_creative_agent
