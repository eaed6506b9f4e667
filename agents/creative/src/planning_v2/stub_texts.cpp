/*
 * Supplies placeholder definitions for the planner's guide and style tools and for the functions
 * that compose prompt texts. All of them except list_styles report "not_built" through their
 * result type, so a caller has to check for the error before using a text.
 */
#include "zo_creative_agent/planning_v2/planner.hpp"
#include "zo_creative_agent/planning_v2/texts.hpp"
#include "zo_creative_agent/v2/matching.hpp"

// Placeholder bodies until the real ones land; each answers "not_built".
namespace zo_creative_agent::planning_v2 {
namespace {
zo_contracts::ToolError not_built() { return zo_contracts::ToolError("not_built", "not built yet"); }
}  // namespace
zo_contracts::Result<json::Value> Planner::get_story_guide(const json::Value&) { return std::unexpected(not_built()); }
// The return type is a plain JSON value with no room for an error, so a default-constructed value
// is returned.
json::Value Planner::list_styles() { return json::Value(); }
namespace texts {
// Unlike opening_message, which returns a plain string, this one returns a Result and also takes a
// skill and an optional speed configuration.
zo_contracts::Result<std::string> opening(const zo_agent_runtime::skill::Skill&, const AgentInput&,
                                          const zo_contracts::creative::PlanCatalog&, const StoryGuide*,
                                          std::span<const StyleDef>, const std::optional<zo_contracts::SpeedConfig>&) {
  return std::unexpected(not_built());
}
zo_contracts::Result<std::string> song(const zo_agent_runtime::skill::Skill&, const zo_contracts::bgm::BriefBgm&) {
  return std::unexpected(not_built());
}
zo_contracts::Result<std::string> grid(const zo_agent_runtime::skill::Skill&, const zo_contracts::bgm::BriefBgm&,
                                       const zo_contracts::creative::PlanCatalog&) {
  return std::unexpected(not_built());
}
zo_contracts::Result<std::string> requirements(const zo_agent_runtime::skill::Skill&,
                                               const zo_contracts::creative::CreativeBrief&) {
  return std::unexpected(not_built());
}
}  // namespace texts
}  // namespace zo_creative_agent::planning_v2
