/*
 * Supplies placeholder definitions for the planner's turn handling and for run_planner. Calls that
 * return a result answer "not_built", notifications do nothing, and text queries give an empty
 * string or empty optional. The one method that looks at state is current_phase.
 */
#include "zo_creative_agent/planning_v2/planner.hpp"
#include "zo_creative_agent/planning_v2/texts.hpp"
#include "zo_creative_agent/v2/matching.hpp"

// Placeholder bodies until the real ones land; each answers "not_built".
namespace zo_creative_agent::planning_v2 {
namespace {
zo_contracts::ToolError not_built() { return zo_contracts::ToolError("not_built", "not built yet"); }
}  // namespace
void Planner::turn_started(std::uint64_t) {}
std::string Planner::thinking() const { return {}; }
// The phase follows from whether a script is held: "script" until one is set, "fill" afterwards.
std::string Planner::current_phase() const { return script ? "fill" : "script"; }
bool Planner::timed() const { return false; }
std::optional<std::string> Planner::running(std::string_view) const { return std::nullopt; }
std::string Planner::not_offered(std::string_view) const { return {}; }
void Planner::after_call(std::string_view, const json::Value&, const zo_contracts::Result<json::Value>&) {}
void Planner::annotate_call(json::Value&) {}
// Ends the turn with an error and leaves the counter passed by reference unchanged.
zo_agent_runtime::run::TurnOutcome<AgentOutcome> Planner::turn_finished(std::uint64_t, std::uint64_t&) {
  return std::unexpected(not_built());
}
std::string Planner::next_tool() const { return {}; }
// The error itself is the return value here, so it is not wrapped in std::unexpected.
zo_contracts::ToolError Planner::out_of_turns() { return not_built(); }
std::string Planner::gave_up_text(std::string_view) const { return {}; }
// Returns before touching the model, the message list or the progress object.
zo_contracts::Result<AgentOutcome> run_planner(zo_agent_runtime::model::ChatModel&, const AgentOptions&, const AgentInput&,
                                               const ToolContext&, std::vector<json::Value>&, AgentProgress&) {
  return std::unexpected(not_built());
}
}  // namespace zo_creative_agent::planning_v2
