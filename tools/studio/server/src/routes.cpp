/*
 * Sets up the table of API routes, which router() turns into an App with the web files behind it,
 * and holds the health answer and the two file dialogs. It also keeps stored media information
 * current: refresh_in_background posts a pass over one project to the pool, while await_refreshed
 * holds a request for up to state.route_wait until the assets it needs are probed again. Both work
 * through state.media_refresh and register their stop flags in state.stops, so a drain can end
 * either.
 */
#include "zo_studio/routes.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "zo_basics/ids.hpp"
#include "zo_basics/unless_stopped.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/dialog.hpp"
#include "zo_studio/routes_analysis.hpp"
#include "zo_studio/routes_cloud.hpp"
#include "zo_studio/routes_model.hpp"
#include "zo_studio/routes_music.hpp"
#include "zo_studio/routes_plan_edit.hpp"
#include "zo_studio/routes_plans.hpp"
#include "zo_studio/runs.hpp"
#include "zo_studio/search.hpp"

namespace zo_studio {

namespace {

// The record both dialog routes answer with.
struct PickedPaths {
  std::vector<std::string> paths;
};
ZO_RECORD(PickedPaths, ZO_F(paths))
ZO_RECORD_DEFINE(PickedPaths)

}  // namespace

void health(Request, Reply reply) { reply(Response::json(R"({"ok":true,"version":"0.2.0"})")); }

// The body is read at once, but the dialog stays open as long as the user likes, so it goes
// through answer_blocking, which also takes over the reply.
void dialog_media(Request req, AppState, Reply reply) {
  auto body = json_body(req);
  if (!body) return reply(ApiError(std::move(body).error()).into_response());
  dialog::PickerKind kind = dialog::PickerKind::media;
  // Only a body that does not parse is refused. One that is no object, or whose kind is missing or
  // not a string, keeps the media picker.
  if (const zo_contracts::json::Value* k = body->is_object() ? body->find("kind") : nullptr; k && k->is_string())
    kind = dialog::kind_from(k->as_string());
  answer_blocking<PickedPaths>(
      "文件选择任务异常终止",
      [kind]() -> zo_contracts::Result<PickedPaths> {
        return PickedPaths{ZO_TRY(dialog::choose_files(kind))};
      },
      std::move(reply));
}

// Opens a folder dialog that starts at the editor's project folder; if that folder cannot be had,
// the error is the answer and no dialog opens.
void dialog_project_folder(Request, AppState state, Reply reply) {
  auto folder = state.editor.project_folders();
  if (!folder) return reply(ApiError(std::move(folder).error()).into_response());
  answer_blocking<PickedPaths>(
      "文件选择任务异常终止",
      [location = folder->string()]() -> zo_contracts::Result<PickedPaths> {
        return PickedPaths{ZO_TRY(dialog::run_dialog(dialog::folder_script("选择要导入的工程文件夹", location)))};
      },
      std::move(reply));
}

namespace {

// The stop registrations of refresh work are named apart from runs: no run id holds a "/".
std::string refresh_stop_name(const std::string& project_id) {
  // The fresh id lets several registrations for one project stand side by side, such as a
  // background pass and two waiting requests.
  return "media-refresh/" + project_id + "/" + zo_basics::new_id();
}

// The asset ids the clips of a timeline value name (its "clips" array, or that of its "timeline").
std::vector<std::string> clip_assets(const zo_contracts::json::Value& body) {
  // Ids come in clip order and may repeat; clips without a string asset_id are skipped. A body
  // {"timeline":{"clips":[{"asset_id":"a"},{"asset_id":"a"},{}]}} gives "a" twice.
  std::vector<std::string> ids;
  if (!body.is_object()) return ids;
  const zo_contracts::json::Value* clips = body.find("clips");
  // The nested timeline is looked at only when there is no "clips" at the top; a top-level one
  // that is not an array gives an empty list.
  if (!clips) {
    const zo_contracts::json::Value* timeline = body.find("timeline");
    clips = timeline && timeline->is_object() ? timeline->find("clips") : nullptr;
  }
  if (!clips || !clips->is_array()) return ids;
  for (const zo_contracts::json::Value& clip : clips->as_array()) {
    const zo_contracts::json::Value* asset = clip.is_object() ? clip.find("asset_id") : nullptr;
    if (asset && asset->is_string()) ids.push_back(asset->as_string());
  }
  return ids;
}

}  // namespace

// Returns without waiting for the pass. Failures are caught here and in the task, and go to
// standard error rather than to the caller.
void refresh_in_background(const AppState& state, const std::string& project_id) {
  // What stays stored is still the project's: its reading goes on whatever happens here.
  try {
    const std::shared_ptr<zo_workflows::MediaRefresh> refresh = state.media_refresh;
    // pending is asked first, so that begin_pass claims the project only when there is work. Each
    // claim taken must be given back with end_pass, or later passes for this project would be
    // turned away.
    if (!refresh->pending(state.editor, project_id) || !refresh->begin_pass(project_id)) return;
    // Everything is captured by value, since the task can run after the caller's references are
    // gone.
    auto taken = blocking_pool().post([state, refresh, project_id] {
      // Gives the claim back however the task ends, by return or by exception. It stands outside
      // the try block, so the backend and the stop registration are gone before the claim is. Its
      // references point at the task's own captures.
      struct End {
        zo_workflows::MediaRefresh& refresh;
        const std::string& project_id;
        ~End() { refresh.end_pass(project_id); }
      } end{*refresh, project_id};
      try {
        // A backend of its own gives this pass its own stop flag. It is declared before the
        // registration, so it outlives it.
        zo_media::FfmpegBackend media;
        // A drain that began before this pass sets the flag as it is registered.
        StopRegistration registered(state.stops, refresh_stop_name(project_id), media.stop());
        (void)refresh->refresh(state.editor, media, project_id, media.stop().get());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "zo-studio: project %s keeps its stored media information: %s\n", project_id.c_str(),
                     e.what());
      }
    });
    // A task the pool refuses never runs and never builds its End, so the claim is given back
    // here.
    if (!taken) refresh->end_pass(project_id);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zo-studio: project %s keeps its stored media information: %s\n", project_id.c_str(),
                 e.what());
  }
}

namespace {

// The file of the first asset among `ids` (all without) still of an earlier probe rule, for a
// refresh not done within the route's wait: "{file}: not probed again within {n} ms".
std::string not_probed_yet(const AppState& state, const std::string& project_id,
                           const std::optional<std::vector<std::string>>& ids) {
  // The text without a file name, used when the project does not load or no asset fits. With a
  // wait of 5000 ms it reads "not probed again within 5000 ms", and an asset found puts its source
  // path in front.
  const std::string within = fmt::format("not probed again within {} ms", state.route_wait.count());
  auto project = state.editor.load_shared(project_id);
  if (!project) return within;
  for (const auto& asset : (*project)->assets) {
    // Assets already probed by the current rule cannot be what the request waited for.
    if (!zo_workflows::probed_by_earlier_rule(asset)) continue;
    if (ids && std::find(ids->begin(), ids->end(), asset.id) == ids->end()) continue;
    return fmt::format("{}: {}", asset.source_path, within);
  }
  return within;
}

}  // namespace

// Works out which assets the request needs, then has them probed within the route's wait. Success
// means that the handler may go on: nothing was needed, nothing was pending, the refresh
// succeeded, or the input could not be read and the handler will report that itself. An error is
// either the refresh's own, a cancellation, or the notice that the media is still being refreshed.
zo_contracts::Result<void> await_refreshed(const AppState& state, const Request& req, Refreshed needs) {
  // Three states matter below: unset stands for all assets of the project, an empty list for none,
  // and a filled list for just those.
  std::optional<std::vector<std::string>> ids;
  const std::string& project_id = req.param("id");
  switch (needs) {
    case Refreshed::stored:
      return {};
    case Refreshed::asset:
      ids = std::vector<std::string>{req.param("asset")};
      break;
    case Refreshed::body_timeline: {
      // A body that does not read is the handler's to refuse.
      auto body = json_body(req);
      if (!body) return {};
      // Only the assets named in the timeline being sent count, not those of the stored one.
      ids = clip_assets(*body);
      break;
    }
    case Refreshed::project_timeline: {
      auto project = state.editor.load_shared(project_id);
      if (!project) return {};  // the handler's own reading reports it
      // Makes the list exist before it is filled. A timeline without clips then means no assets;
      // left unset, it would mean all of them.
      ids.emplace();
      for (const auto& clip : (*project)->timeline.clips) ids->push_back(clip.asset_id);
      break;
    }
    case Refreshed::all:
      break;
  }
  // Both early returns spare the request a thread and a stop registration.
  if (ids && ids->empty()) return {};
  if (!state.media_refresh->pending(state.editor, project_id)) return {};
  // The assets are probed on a thread of their own, so that a probe or a look the kernel holds (a
  // mount gone silent) is answered at the route's wait: the probe is stopped, a look left to end by
  // itself, and the asset's claim held until then.
  auto media = std::make_shared<zo_media::FfmpegBackend>();
  const auto stop = media->stop();
  StopRegistration registered(state.stops, refresh_stop_name(project_id), stop);
  // One fixed point in time serves both the wait here and the await inside the thread, so the two
  // do not add up.
  const auto deadline = std::chrono::steady_clock::now() + state.route_wait;
  // Comes back with the result, or empty once the flag is set or the deadline has passed. The
  // lambda ignores the flag it is handed and passes on the backend's own, so a stop reaches the
  // running probe too.
  auto done = zo_basics::unless_stopped(
      stop.get(), deadline, [state, media, project_id, ids, deadline](const std::atomic<bool>&) {
        return state.media_refresh->await(state.editor, *media, project_id, ids, deadline, media->stop().get());
      });
  if (done) return std::move(*done);
  // Stopped by the drain, or not done within the wait.
  if (stop->exchange(true, std::memory_order_acq_rel)) return std::unexpected(zo_media::cancelled());
  return std::unexpected(zo_workflows::media_refreshing().with_details(not_probed_yet(state, project_id, ids)));
}

// The wrapper chosen for each handler matters as much as its path. with_state only binds the
// state, on_pool is for handlers that may block, and on_project_pool adds which assets must be
// refreshed first. await_refreshed reads the parameters by the names `id` and `asset`, so
// Refreshed::asset belongs only on patterns that have both. A clash between patterns throws from
// add while the table is built.
RouteTable routes(const AppState& state) {
  RouteTable t;
  // In registration order.
  t.add(Method::get, "/api/health", health);
  t.add(Method::get, "/api/analysis-options", with_state(state, analysis_options));
  t.add(Method::get, "/api/model/status", with_state(state, model_status_route));
  t.add(Method::get, "/api/cloud", with_state(state, cloud::status_route));
  t.add(Method::post, "/api/cloud/sign-in", with_state(state, cloud::sign_in_route));
  t.add(Method::post, "/api/cloud/sign-out", with_state(state, cloud::sign_out_route));
  t.add(Method::post, "/api/cloud/mode", with_state(state, cloud::mode_route));
  t.add(Method::get, "/api/cloud/usage", with_state(state, cloud::usage_route));
  t.add(Method::post, "/api/cloud/check", with_state(state, cloud::check_route));
  t.add(Method::post, "/api/model/configure", with_state(state, model_configure));
  t.add(Method::delete_, "/api/model/api-key/{provider}", with_state(state, model_clear_api_key));
  t.add(Method::post, "/api/model/login", with_state(state, model_login));
  t.add(Method::post, "/api/model/logout", with_state(state, model_logout));
  t.add(Method::get, "/api/model/requests/{id}", with_state(state, model_request_events));
  t.add(Method::delete_, "/api/model/requests/{id}", with_state(state, model_request_forget));
  t.add(Method::post, "/api/model/requests/{id}/answer", with_state(state, model_request_answer));
  t.add(Method::post, "/api/model/requests/{id}/cancel", with_state(state, model_request_cancel));
  t.add(Method::get, "/api/projects/{id}/analyses", on_project_pool(state, Refreshed::stored, analysis_statuses));
  // Works on the media of the whole project, so every asset must be current; the GET above only
  // reads what is stored.
  t.add(Method::post, "/api/projects/{id}/analyses", on_project_pool(state, Refreshed::all, analyze_project));
  t.add(Method::post, "/api/projects/{id}/assets/{asset}/analyses", on_project_pool(state, Refreshed::asset, analyze_asset));
  t.add(Method::get, "/api/projects", on_pool(state, list_projects));
  t.add(Method::post, "/api/projects", on_pool(state, create_project));
  // Its place in this list does not decide between it and the `{id}` routes: match tries the
  // literal first.
  t.add(Method::post, "/api/projects/reopen", on_pool(state, reopen_project));
  t.add(Method::get, "/api/projects/{id}", on_project_pool(state, Refreshed::stored, get_project));
  t.add(Method::delete_, "/api/projects/{id}", on_project_pool(state, Refreshed::stored, remove_project));
  t.add(Method::put, "/api/projects/{id}/name", on_project_pool(state, Refreshed::stored, rename_project));
  t.add(Method::post, "/api/projects/{id}/search", on_project_pool(state, Refreshed::stored, search_project));
  t.add(Method::get, "/api/projects/{id}/overview", on_project_pool(state, Refreshed::stored, trip_overview));
  t.add(Method::get, "/api/projects/{id}/assets/{asset}/understanding", on_project_pool(state, Refreshed::asset, understanding_panel));
  t.add(Method::get, "/api/styles", with_state(state, list_styles));
  t.add(Method::post, "/api/projects/{id}/plans", on_project_pool(state, Refreshed::all, start_plan));
  t.add(Method::get, "/api/projects/{id}/plans", on_project_pool(state, Refreshed::stored, list_plans));
  // The third segment after the project is named `run` in each of these patterns; another name at
  // that position would make add throw.
  t.add(Method::get, "/api/projects/{id}/plans/{run}", on_project_pool(state, Refreshed::stored, get_plan));
  t.add(Method::delete_, "/api/projects/{id}/plans/{run}", on_project_pool(state, Refreshed::stored, delete_plan));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/confirm", on_project_pool(state, Refreshed::all, confirm_plan));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/review", on_project_pool(state, Refreshed::all, review_plan));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/script", on_project_pool(state, Refreshed::all, edit_plan_script));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/restore", on_project_pool(state, Refreshed::all, restore_plan));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/song", on_project_pool(state, Refreshed::all, plan_song));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/song/original", on_project_pool(state, Refreshed::all, plan_song_original));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/preview-timeline", on_project_pool(state, Refreshed::all, preview_plan_timeline));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/draft-candidates", on_project_pool(state, Refreshed::all, swap_draft_candidates));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/manual-candidate", on_project_pool(state, Refreshed::all, add_manual_candidate));
  t.add(Method::delete_, "/api/projects/{id}/plans/{run}/manual-candidate", on_project_pool(state, Refreshed::all, remove_manual_candidate));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/comments", on_project_pool(state, Refreshed::stored, add_plan_comment));
  t.add(Method::delete_, "/api/projects/{id}/plans/{run}/comments/{comment}", on_project_pool(state, Refreshed::stored, delete_plan_comment));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/repair", on_project_pool(state, Refreshed::all, repair_plan));
  t.add(Method::post, "/api/projects/{id}/clips/{clip}/candidate", on_project_pool(state, Refreshed::all, swap_clip_candidate));
  t.add(Method::post, "/api/projects/{id}/bgm", on_project_pool(state, Refreshed::stored, import_bgm));
  t.add(Method::delete_, "/api/projects/{id}/bgm", on_project_pool(state, Refreshed::stored, remove_bgm));
  t.add(Method::post, "/api/projects/{id}/bgm/analysis", on_project_pool(state, Refreshed::stored, analyze_bgm));
  t.add(Method::put, "/api/projects/{id}/bgm/lyrics", on_project_pool(state, Refreshed::stored, set_bgm_lyrics));
  // Saving and restoring wait only for the assets that the clips in the request body name, so a
  // pending asset outside that timeline does not hold them up.
  t.add(Method::put, "/api/projects/{id}/timeline", on_project_pool(state, Refreshed::body_timeline, save_timeline));
  t.add(Method::put, "/api/projects/{id}/timeline/restore", on_project_pool(state, Refreshed::body_timeline, restore_timeline));
  // Exports and handoffs send no timeline to go by, so the stored one decides which assets must be
  // current.
  t.add(Method::post, "/api/projects/{id}/exports", on_project_pool(state, Refreshed::project_timeline, export_video));
  t.add(Method::post, "/api/projects/{id}/handoffs", on_project_pool(state, Refreshed::project_timeline, export_handoff));
  t.add(Method::delete_, "/api/projects/{id}/assets/{asset}", on_project_pool(state, Refreshed::stored, remove_asset));
  t.add(Method::post, "/api/projects/{id}/import", on_project_pool(state, Refreshed::stored, import_media));
  t.add(Method::post, "/api/dialogs/media", with_state(state, dialog_media));
  t.add(Method::post, "/api/dialogs/project-folder", on_pool(state, dialog_project_folder));
  t.add(Method::post, "/api/projects/{id}/inspect", on_project_pool(state, Refreshed::stored, inspect_media));
  t.add(Method::post, "/api/projects/{id}/assets/{asset}/samples", on_project_pool(state, Refreshed::asset, sample_asset));
  t.add(Method::post, "/api/projects/{id}/assets/{asset}/proxy", on_project_pool(state, Refreshed::asset, proxy_asset));
  // Serving a file does not depend on a fresh probe, so playback is not held up by a refresh.
  t.add(Method::get, "/api/projects/{id}/assets/{asset}/media", on_project_pool(state, Refreshed::stored, asset_media));
  // The rest parameter takes several segments: "/api/artifacts/a/b.jpg" arrives with path
  // "a/b.jpg". With nothing after the last slash the route does not match.
  t.add(Method::get, "/api/artifacts/{*path}", with_state(state, artifact_file));
  t.add(Method::post, "/api/reveal", with_state(state, reveal));
  t.add(Method::get, "/api/runs/{id}", on_pool(state, get_run));  // a run record may be large to read
  t.add(Method::post, "/api/runs/{id}/stop", with_state(state, stop_run));
  t.add(Method::get, "/api/projects/{id}/runs/active", on_project_pool(state, Refreshed::stored, active_run));
  return t;
}

// The table is built once and shared as const from then on, so requests can read it without a
// lock. Routes cannot be added after this point.
App router(AppState state) {
  auto table = std::make_shared<const RouteTable>(routes(state));
  return make_router(std::move(table), state.web_root());
}

}  // namespace zo_studio
