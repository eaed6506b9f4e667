#include "zo_studio/routes_plan_edit.hpp"

#include "answer.hpp"

namespace zo_studio {

void confirm_plan(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void review_plan(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void edit_plan_script(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void restore_plan(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void plan_song(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void plan_song_original(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void preview_plan_timeline(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void swap_draft_candidates(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void add_manual_candidate(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void remove_manual_candidate(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void swap_clip_candidate(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}

}  // namespace zo_studio
