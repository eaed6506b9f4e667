#pragma once
// What a hand edit of the timeline changed against the latest confirmed plan, kept in the project's
// interaction memory.

#include "zo_contracts/project.hpp"
#include "zo_studio/app_state.hpp"

namespace zo_studio {

// After a save or restore: compares the timeline the latest confirmed plan applied (its
// "applied-timeline.json", read within the bounds of a record) with the saved one and, when they
// differ, appends a "timeline_edited_after_plan" event with the differences (the summary counts
// them all; the data keeps at most 1,000 clip ids of 64 KiB in all). Never fails: anything that goes
// wrong (no such plan, a missing, damaged or too large file, the memory unwritable) ends it quietly.
// Reads files: runs on the blocking pool.
void record_edits_after_plan(const AppState& state, const zo_contracts::Project& project);

}  // namespace zo_studio
