/*
 * Supplies placeholder definitions for the planner's search and matching functions, so that code
 * calling them links. Functions whose result type can carry an error return "not_built"; the rest
 * have no error channel and return an empty value instead. No argument is read and no state is
 * changed.
 */
#include "zo_creative_agent/planning_v2/planner.hpp"
#include "zo_creative_agent/planning_v2/texts.hpp"
#include "zo_creative_agent/v2/matching.hpp"

// Placeholder bodies until the real ones land; each answers "not_built".
namespace zo_creative_agent::planning_v2 {
namespace {
// The unnamed namespace gives this helper internal linkage; sibling files define the same name in
// the same namespace, and the definitions would otherwise clash at link time.
zo_contracts::ToolError not_built() { return zo_contracts::ToolError("not_built", "not built yet"); }
}  // namespace
// An empty optional means that no cue step applies.
std::optional<std::int64_t> Planner::cue_step() const { return std::nullopt; }
zo_contracts::Result<std::vector<zo_search::index::SearchHit>> Planner::search_need(std::string_view,
                                                                                   std::optional<zo_contracts::MediaKind>) {
  return std::unexpected(not_built());
}
zo_contracts::Result<std::vector<v2::Matched>> Planner::match_needs(const creative::ScriptBeat&) {
  return std::unexpected(not_built());
}
zo_contracts::Result<json::Value> Planner::candidates_for_unfilled() { return std::unexpected(not_built()); }
}  // namespace zo_creative_agent::planning_v2

namespace zo_creative_agent::v2 {
// A caller cannot tell this empty list from a beat that has no needs.
std::vector<std::string> searched_needs(const zo_contracts::creative::ScriptBeat&) { return {}; }
zo_contracts::Result<std::vector<Matched>> match_need(const NeedSearch&, SearchCache&, const zo_contracts::creative::PlanCatalog&,
                                                      const zo_contracts::creative::ScriptBeat&,
                                                      const zo_scene_groups::GroupIndex&, std::optional<std::int64_t>) {
  // The error is built by hand because not_built belongs to another namespace.
  return std::unexpected(zo_contracts::ToolError("not_built", "not built yet"));
}
zo_contracts::json::Value candidate_list(const zo_contracts::creative::CreativeScript&, const BeatMatches&,
                                         const std::vector<std::string>&) {
  // This is an empty JSON array, whereas overview below returns a default-constructed value, so
  // callers see two different shapes.
  return zo_contracts::json::Value(zo_contracts::json::Array{});
}
std::vector<double> video_window_seconds(const zo_contracts::creative::PlanCatalog&) { return {}; }
zo_contracts::json::Value overview(const zo_contracts::creative::PlanCatalog&) { return zo_contracts::json::Value(); }
}  // namespace zo_creative_agent::v2
