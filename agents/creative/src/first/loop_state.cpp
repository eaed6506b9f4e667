/*
 * Sets up the state of a planning run and gathers the distinct beat ids of a span of fills.
 */
#include "zo_creative_agent/first/loop_state.hpp"

namespace zo_creative_agent {

// Members initialise in declaration order, so group_index has to be declared before tools: it
// reads tools_.catalog, which must happen before tools_ is moved from.
Loop::Loop(const AgentInput& input_, ToolContext tools_)
    : group_index(zo_scene_groups::GroupIndex::build(tools_.catalog)), input(input_), tools(std::move(tools_)) {}

std::set<std::string> filled_beat_ids(std::span<const zo_contracts::creative::BeatFill> fills) {
  std::set<std::string> ids;
  for (const auto& f : fills) ids.insert(f.beat_id);
  return ids;
}

}  // namespace zo_creative_agent
