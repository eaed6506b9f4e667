#pragma once
// The planner's tools: ten stateless adapters between the run loop and the planner's tool bodies,
// and the registry that holds them under the keys the planning skill lists.

#include <optional>
#include <string_view>

#include "zo_agent_runtime/tool.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/planning_v2/planner.hpp"

namespace zo_creative_agent::planning_v2 {

using PlannerTool = zo_agent_runtime::tool::Tool<Planner>;
using PlannerRegistry = zo_agent_runtime::tool::ToolRegistry<Planner>;

namespace tools {

#define ZO_PLANNER_TOOL(Type)                                                              \
  struct Type final : PlannerTool {                                                        \
    std::string_view name() const override;                                                \
    std::optional<json::Value> parameters(const Planner& agent) const override;            \
    zo_contracts::Result<json::Value> call(Planner& agent, json::Value arguments) const override; \
  };

// The trip overview, with the catalog's "totals" always set.
ZO_PLANNER_TOOL(GetOverview)
ZO_PLANNER_TOOL(ListSceneGroups)
ZO_PLANNER_TOOL(GetStoryGuide)
// Not offered for a fixed script.
ZO_PLANNER_TOOL(ListStyles)
// Not offered for a fixed script or a brief that already carries answers.
ZO_PLANNER_TOOL(AskUser)
// Not offered for a fixed script.
ZO_PLANNER_TOOL(SubmitScript)
ZO_PLANNER_TOOL(ReviseBeats)
ZO_PLANNER_TOOL(SearchMedia)
ZO_PLANNER_TOOL(GetWindow)
ZO_PLANNER_TOOL(SubmitFill)

#undef ZO_PLANNER_TOOL

}  // namespace tools

// The ten tools in their fixed order; the first refused registration is the error.
zo_contracts::Result<PlannerRegistry> tool_registry();

}  // namespace zo_creative_agent::planning_v2
