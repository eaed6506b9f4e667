#pragma once
// The studio's route table over the application state, wrapped around the static web interface.

#include <utility>

#include "zo_studio/app_state.hpp"
#include "zo_studio/router.hpp"

namespace zo_studio {

// A handler that takes its own copy of the state with every request.
template <class F>
Handler with_state(const AppState& state, F f) {
  return [state, f = std::move(f)](Request req, Reply reply) { f(std::move(req), AppState(state), std::move(reply)); };
}

// Every route of the API, in registration order.
RouteTable routes(const AppState& state);

// The route table and the static fallback under the state's web root.
App router(AppState state);

// GET /api/health: {"ok":true,"version":"0.2.0"}; reads no state.
void health(Request req, Reply reply);
// POST /api/dialogs/media: the file picker of the body's "kind", {"paths":[…]}.
void dialog_media(Request req, AppState state, Reply reply);
// POST /api/dialogs/project-folder: the folder picker, opened in the project store's by-name folder.
void dialog_project_folder(Request req, AppState state, Reply reply);

}  // namespace zo_studio
