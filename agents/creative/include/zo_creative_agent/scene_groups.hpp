#pragma once
// The scene groups of a catalog as the planning agents see them: a day overview or one day's groups.

#include <cstdint>
#include <optional>

#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_scene_groups/scene_groups.hpp"

namespace zo_creative_agent {

// One group: id, times, places, counts, seconds and titles; "step_capacity" only with a cue step.
zo_contracts::json::Value group_json(const zo_scene_groups::SceneGroup& group, std::optional<std::int64_t> cue_step_us);

// Arguments "date" (text) and "min_assets" (non-negative integer), both optional. With a date, that
// day's groups; without, per day the group count and its biggest five groups. Never fails.
zo_contracts::json::Value list_scene_groups(const zo_contracts::creative::PlanCatalog& catalog,
                                            const zo_contracts::json::Value& arguments,
                                            std::optional<std::int64_t> cue_step_us);

}  // namespace zo_creative_agent
