/*
 * Builds the scene group index from the catalog once for the whole run and dereferences the skill
 * pointer, which must be set.
 */
#include "zo_creative_agent/second/planner.hpp"

namespace zo_creative_agent::second {

Planner::Planner(const AgentInput& input_, const ToolContext& tools_, const AgentOptions& options_)
    : group_index(zo_scene_groups::GroupIndex::build(tools_.catalog)),
      input(input_),
      tools(tools_),
      options(options_),
      skill(*options_.skill),
      story_required(options_.story_flag) {}

}  // namespace zo_creative_agent::second
