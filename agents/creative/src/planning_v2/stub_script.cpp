#include "zo_creative_agent/planning_v2/planner.hpp"
#include "zo_creative_agent/planning_v2/texts.hpp"
#include "zo_creative_agent/v2/matching.hpp"

// Placeholder bodies until the real ones land; each answers "not_built".
namespace zo_creative_agent::planning_v2 {
namespace {
zo_contracts::ToolError not_built() { return zo_contracts::ToolError("not_built", "not built yet"); }
}  // namespace
zo_contracts::Result<Submitted> Planner::submit_script(const json::Value&) { return std::unexpected(not_built()); }
zo_contracts::Result<json::Value> Planner::revise_beats(const json::Value&) { return std::unexpected(not_built()); }
}  // namespace zo_creative_agent::planning_v2
