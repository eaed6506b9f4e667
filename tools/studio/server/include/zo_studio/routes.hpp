#pragma once
// The studio's route table over the application state, wrapped around the static web interface.

#include <chrono>
#include <string>
#include <utility>

#include "zo_basics/caller.hpp"
#include "zo_studio/api_error.hpp"
#include "zo_studio/app_state.hpp"
#include "zo_studio/blocking_pool.hpp"
#include "zo_studio/router.hpp"

namespace zo_studio {

// A handler that takes its own copy of the state with every request.
template <class F>
Handler with_state(const AppState& state, F f) {
  return [state, f = std::move(f)](Request req, Reply reply) { f(std::move(req), AppState(state), std::move(reply)); };
}

// A handler whose whole work runs on the blocking pool, never on an I/O thread: every project route
// and the run route, since a project's or a run's record may be large to read. A throw there
// answers 500, as on an I/O thread; a request the pool refuses answers its refusal
// (server_stopping, or resource_exhausted when no thread could be had). The request's client is the
// thread's caller (zo_basics::caller_gone) for the length of the work.
template <class F>
Handler on_pool(const AppState& state, F f, BlockingPool& pool = blocking_pool()) {
  return [state, f = std::move(f), &pool](Request req, Reply reply) {
    auto taken = pool.post([state, f, req = std::move(req), reply]() mutable {
      const zo_basics::ScopedCaller caller(req.gone);
      run_guarded(reply, [&] { f(std::move(req), AppState(state), reply); });
    });
    if (!taken) reply(ApiError(std::move(taken).error()).into_response());
  };
}

// What a project route reads of the media information that an earlier rule of the probe stored and
// that is being probed again (zo_workflows::MediaRefresh).
enum class Refreshed {
  stored,            // nothing measured: the stored record serves as it is
  asset,             // the asset of the path parameter "asset"
  body_timeline,     // the assets the clips of the body's timeline name (its "clips", or "timeline"'s)
  project_timeline,  // the assets the clips of the project's stored timeline name
  all,               // every asset of the project
};

// Starts the project's background pass over the media information an earlier probe rule stored,
// when it has such assets and none runs: on the blocking pool, one asset at a time, each written as
// it is measured, on its own backend whose stop flag the server's drain sets. Never fails; a pass
// the pool refuses is started by a later request.
void refresh_in_background(const AppState& state, const std::string& project_id);

// Before a route of `needs` reads the project: the assets it needs brought to the current rule
// (MediaRefresh::await, bounded by the state's route_wait, stopped by the drain); media_refreshing when they
// are not done by then, naming the first one's file ("{file}: not probed again within {n} ms"), also
// while its probe or a look at it is held in the kernel (the probe then stopped, the look left to
// end by itself). Ok at once for Refreshed::stored.
zo_contracts::Result<void> await_refreshed(const AppState& state, const Request& req, Refreshed needs);

// on_pool for a route of one project (path parameter "id"): the project's background pass is
// started, then the assets the route reads are waited for as `needs` says, so that every use of
// their information (timeline checks, runs) sees what the probe measures now, while the routes
// that only show or change the stored record answer at once.
template <class F>
Handler on_project_pool(const AppState& state, Refreshed needs, F f, BlockingPool& pool = blocking_pool()) {
  return on_pool(
      state,
      [needs, f = std::move(f)](Request req, AppState state, Reply reply) {
        refresh_in_background(state, req.param("id"));
        if (auto ready = await_refreshed(state, req, needs); !ready)
          return reply(ApiError(std::move(ready).error()).into_response());
        f(std::move(req), std::move(state), std::move(reply));
      },
      pool);
}

// Every route of the API, in registration order.
RouteTable routes(const AppState& state);

// The route table and the static fallback under the state's web root.
App router(AppState state);

// Every handler takes, in this order, the state, the path parameters (already in `req.params`),
// then the query or the JSON body; a refused body answers invalid_request before any work.

// GET /api/health: {"ok":true,"version":"0.2.0"}; reads no state.
void health(Request req, Reply reply);

// GET /api/runs/{id}: the run's record, read on the blocking pool.
void get_run(Request req, AppState state, Reply reply);
// POST /api/runs/{id}/stop: sets the run's registered stop flag, {"stopping":true}; without one
// run_not_stoppable (409).
void stop_run(Request req, AppState state, Reply reply);
// GET /api/projects/{id}/runs/active: the project's running run, or null.
void active_run(Request req, AppState state, Reply reply);

// GET /api/projects: the listed projects, by name.
void list_projects(Request req, AppState state, Reply reply);
// POST /api/projects: CreateProject → the new project.
void create_project(Request req, AppState state, Reply reply);
// POST /api/projects/reopen: ReopenProject → the project of the chosen folder, listed again.
void reopen_project(Request req, AppState state, Reply reply);
// GET /api/projects/{id}
void get_project(Request req, AppState state, Reply reply);
// DELETE /api/projects/{id}: RemoveProject → {"ok":true}; project_busy (409) while a run of the
// project is running. The removal runs on the blocking pool.
void remove_project(Request req, AppState state, Reply reply);
// PUT /api/projects/{id}/name: RenameProject → the renamed project.
void rename_project(Request req, AppState state, Reply reply);

// PUT /api/projects/{id}/timeline: a Timeline of the current version → the saved project.
void save_timeline(Request req, AppState state, Reply reply);
// PUT /api/projects/{id}/timeline/restore: RestoreTimelineRequest → the saved project.
void restore_timeline(Request req, AppState state, Reply reply);
// POST /api/projects/{id}/exports → the started `export_video` run, stoppable: the project as
// loaded now is what the run renders.
void export_video(Request req, AppState state, Reply reply);
// POST /api/projects/{id}/handoffs → the started `export_handoff` run on the shared media backend,
// not stoppable.
void export_handoff(Request req, AppState state, Reply reply);

// DELETE /api/projects/{id}/assets/{asset}: RemoveAsset → the updated project.
void remove_asset(Request req, AppState state, Reply reply);
// POST /api/projects/{id}/import: ImportRequest → the started `import` run.
void import_media(Request req, AppState state, Reply reply);
// POST /api/projects/{id}/inspect: InspectionRequest → the started `inspect_media` run (an import,
// then the analysis of what it imported).
void inspect_media(Request req, AppState state, Reply reply);
// POST /api/projects/{id}/assets/{asset}/samples: SampleRequest → the started `sample_frames` run.
void sample_asset(Request req, AppState state, Reply reply);
// POST /api/projects/{id}/assets/{asset}/proxy → the started `create_proxy` run.
void proxy_asset(Request req, AppState state, Reply reply);
// None of these runs registers a stop flag.

// GET /api/projects/{id}/assets/{asset}/media[?original=true]: the proxy (after the artifact read
// check), else or when `original` the imported source file; a source that does not answer within
// the state's route_wait (a mount that stopped answering) is io_error naming it.
void asset_media(Request req, AppState state, Reply reply);
// GET /api/artifacts/{*path}: a media artifact of any project.
void artifact_file(Request req, AppState state, Reply reply);
// POST /api/reveal: RevealRequest → the artifact shown in the file manager, {"path": canonical}.
void reveal(Request req, AppState state, Reply reply);
// POST /api/dialogs/media: the file picker of the body's "kind", {"paths":[…]}.
void dialog_media(Request req, AppState state, Reply reply);
// POST /api/dialogs/project-folder: the folder picker, opened in the project store's by-name folder.
void dialog_project_folder(Request req, AppState state, Reply reply);

}  // namespace zo_studio
