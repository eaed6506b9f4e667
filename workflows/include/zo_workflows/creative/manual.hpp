#pragma once
// Manual candidates: another stretch of the same footage, as long as one of the slot's candidates,
// picked by the user for a shot slot of a draft or confirmed plan; and removing such a pick again.
// Both hold fill_edit_lock() from start to end.

#include <cstdint>
#include <string>
#include <string_view>

#include "zo_contracts/creative/details.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"

namespace zo_workflows::creative {

// The reloaded plan and the id of the manual candidate: the one added, or a candidate of the slot
// that already had the same asset and source range.
struct ManualPick {
  zo_contracts::creative::PlanDetails plan;
  std::string candidate_id;
};

// Adds to slot `slot` of beat `beat_id` a manual candidate of the origin `from`'s length starting at
// `source_in_us` (clamped into the footage), dropping earlier manual picks of the slot that nothing
// uses; records "manual_candidate". Nothing is written before every check passed.
zo_contracts::Result<ManualPick> add_manual_candidate(const zo_editor::project::Editor& store,
                                                      std::string_view project_id, std::string_view run_id,
                                                      std::string_view beat_id, std::uint32_t slot,
                                                      std::string_view from, std::int64_t source_in_us);

// Removes a manual candidate that neither a draft's recommendation nor a timeline clip uses; a
// confirmed plan's recommendation goes back to the agent's choice. Records "manual_candidate".
zo_contracts::Result<zo_contracts::creative::PlanDetails> remove_manual_candidate(
    const zo_editor::project::Editor& store, std::string_view project_id, std::string_view run_id,
    std::string_view beat_id, std::uint32_t slot, std::string_view candidate_id);

}  // namespace zo_workflows::creative
