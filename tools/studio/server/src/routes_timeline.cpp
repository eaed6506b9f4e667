// The timeline routes: save an edited timeline, put an earlier one back.
#include "answer.hpp"
#include "zo_contracts/bgm/requests.hpp"
#include "zo_contracts/timeline.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/edits_after_plan.hpp"
#include "zo_studio/routes.hpp"

namespace zo_studio {

namespace {

// The follow-ups of a stored timeline; nothing in them changes the answer.
Response saved(const AppState& state, zo_contracts::Result<zo_contracts::Project> project) {
  if (!project) return error_response(std::move(project).error());
  record_edits_after_plan(state, *project);
  return json_response(*project);
}

}  // namespace

void save_timeline(Request req, AppState state, Reply reply) {
  auto body = json_body_as<zo_contracts::Timeline>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  reply(saved(state, state.editor.save_timeline(req.param("id"), std::move(*body))));
}

void restore_timeline(Request req, AppState state, Reply reply) {
  auto body = json_body_as<zo_contracts::bgm::RestoreTimelineRequest>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  reply(saved(state, state.editor.restore_timeline(req.param("id"), std::move(body->timeline), std::move(body->bgm))));
}

}  // namespace zo_studio
