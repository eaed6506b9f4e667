#pragma once
// What a hand edit of the timeline changed against the latest confirmed plan, kept in the project's
// interaction memory.

#include "zo_contracts/project.hpp"
#include "zo_studio/app_state.hpp"

namespace zo_studio {

// After a save or restore: compares the timeline the latest confirmed plan applied (its
// "applied-timeline.json") with the saved one and, when they differ, appends a
// "timeline_edited_after_plan" event with the differences. Never fails: anything that goes wrong
// (no such plan, a missing or damaged file, the memory unwritable) ends it quietly.
void record_edits_after_plan(const AppState& state, const zo_contracts::Project& project);

}  // namespace zo_studio
