#pragma once
// The plan editing routes: confirmation, review, script edits, restore, the plan's song, timeline
// preview, draft and manual candidates, and the candidate swap of one timeline clip.

#include "zo_studio/app_state.hpp"
#include "zo_studio/http.hpp"

namespace zo_studio {

void confirm_plan(Request req, AppState state, Reply reply);             // POST …/plans/{run}/confirm
void review_plan(Request req, AppState state, Reply reply);              // POST …/plans/{run}/review
void edit_plan_script(Request req, AppState state, Reply reply);         // POST …/plans/{run}/script
void restore_plan(Request req, AppState state, Reply reply);             // POST …/plans/{run}/restore
void plan_song(Request req, AppState state, Reply reply);                // POST …/plans/{run}/song
void plan_song_original(Request req, AppState state, Reply reply);       // POST …/plans/{run}/song/original
void preview_plan_timeline(Request req, AppState state, Reply reply);    // POST …/plans/{run}/preview-timeline
void swap_draft_candidates(Request req, AppState state, Reply reply);    // POST …/plans/{run}/draft-candidates
void add_manual_candidate(Request req, AppState state, Reply reply);     // POST …/plans/{run}/manual-candidate
void remove_manual_candidate(Request req, AppState state, Reply reply);  // DELETE …/plans/{run}/manual-candidate
void swap_clip_candidate(Request req, AppState state, Reply reply);      // POST /api/projects/{id}/clips/{clip}/candidate

}  // namespace zo_studio
