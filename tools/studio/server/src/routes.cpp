#include "zo_studio/routes.hpp"

#include <cstdio>
#include <exception>

#include "zo_studio/api_json.hpp"
#include "zo_studio/dialog.hpp"
#include "zo_studio/routes_analysis.hpp"
#include "zo_studio/routes_cloud.hpp"
#include "zo_studio/routes_model.hpp"
#include "zo_studio/routes_music.hpp"
#include "zo_studio/routes_plan_edit.hpp"
#include "zo_studio/routes_plans.hpp"
#include "zo_studio/runs.hpp"

namespace zo_studio {

namespace {

struct PickedPaths {
  std::vector<std::string> paths;
};
ZO_RECORD(PickedPaths, ZO_F(paths))
ZO_RECORD_DEFINE(PickedPaths)

}  // namespace

void health(Request, Reply reply) { reply(Response::json(R"({"ok":true,"version":"0.2.0"})")); }

void dialog_media(Request req, AppState, Reply reply) {
  auto body = json_body(req);
  if (!body) return reply(ApiError(std::move(body).error()).into_response());
  dialog::PickerKind kind = dialog::PickerKind::media;
  if (const zo_contracts::json::Value* k = body->is_object() ? body->find("kind") : nullptr; k && k->is_string())
    kind = dialog::kind_from(k->as_string());
  answer_blocking<PickedPaths>(
      "文件选择任务异常终止",
      [kind]() -> zo_contracts::Result<PickedPaths> {
        return PickedPaths{ZO_TRY(dialog::choose_files(kind))};
      },
      std::move(reply));
}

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

void refresh_media(const AppState& state, std::string_view project_id) {
  // What stays stored is still the project's: its reading goes on whatever happens here.
  try {
    (void)state.media_refresh->refresh(state.editor, *state.media, project_id);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zo-studio: project %.*s keeps its stored media information: %s\n",
                 static_cast<int>(project_id.size()), project_id.data(), e.what());
  }
}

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
  t.add(Method::get, "/api/projects/{id}/analyses", on_project_pool(state, analysis_statuses));
  t.add(Method::post, "/api/projects/{id}/analyses", on_project_pool(state, analyze_project));
  t.add(Method::post, "/api/projects/{id}/assets/{asset}/analyses", on_project_pool(state, analyze_asset));
  t.add(Method::get, "/api/projects", on_pool(state, list_projects));
  t.add(Method::post, "/api/projects", on_pool(state, create_project));
  t.add(Method::post, "/api/projects/reopen", on_pool(state, reopen_project));
  t.add(Method::get, "/api/projects/{id}", on_project_pool(state, get_project));
  t.add(Method::delete_, "/api/projects/{id}", on_project_pool(state, remove_project));
  t.add(Method::put, "/api/projects/{id}/name", on_project_pool(state, rename_project));
  t.add(Method::post, "/api/projects/{id}/search", on_project_pool(state, search_project));
  t.add(Method::get, "/api/projects/{id}/overview", on_project_pool(state, trip_overview));
  t.add(Method::get, "/api/projects/{id}/assets/{asset}/understanding", on_project_pool(state, understanding_panel));
  t.add(Method::get, "/api/styles", with_state(state, list_styles));
  t.add(Method::post, "/api/projects/{id}/plans", on_project_pool(state, start_plan));
  t.add(Method::get, "/api/projects/{id}/plans", on_project_pool(state, list_plans));
  t.add(Method::get, "/api/projects/{id}/plans/{run}", on_project_pool(state, get_plan));
  t.add(Method::delete_, "/api/projects/{id}/plans/{run}", on_project_pool(state, delete_plan));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/confirm", on_project_pool(state, confirm_plan));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/review", on_project_pool(state, review_plan));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/script", on_project_pool(state, edit_plan_script));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/restore", on_project_pool(state, restore_plan));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/song", on_project_pool(state, plan_song));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/song/original", on_project_pool(state, plan_song_original));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/preview-timeline", on_project_pool(state, preview_plan_timeline));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/draft-candidates", on_project_pool(state, swap_draft_candidates));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/manual-candidate", on_project_pool(state, add_manual_candidate));
  t.add(Method::delete_, "/api/projects/{id}/plans/{run}/manual-candidate", on_project_pool(state, remove_manual_candidate));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/comments", on_project_pool(state, add_plan_comment));
  t.add(Method::delete_, "/api/projects/{id}/plans/{run}/comments/{comment}", on_project_pool(state, delete_plan_comment));
  t.add(Method::post, "/api/projects/{id}/plans/{run}/repair", on_project_pool(state, repair_plan));
  t.add(Method::post, "/api/projects/{id}/clips/{clip}/candidate", on_project_pool(state, swap_clip_candidate));
  t.add(Method::post, "/api/projects/{id}/bgm", on_project_pool(state, import_bgm));
  t.add(Method::delete_, "/api/projects/{id}/bgm", on_project_pool(state, remove_bgm));
  t.add(Method::post, "/api/projects/{id}/bgm/analysis", on_project_pool(state, analyze_bgm));
  t.add(Method::put, "/api/projects/{id}/bgm/lyrics", on_project_pool(state, set_bgm_lyrics));
  t.add(Method::put, "/api/projects/{id}/timeline", on_project_pool(state, save_timeline));
  t.add(Method::put, "/api/projects/{id}/timeline/restore", on_project_pool(state, restore_timeline));
  t.add(Method::post, "/api/projects/{id}/exports", on_project_pool(state, export_video));
  t.add(Method::post, "/api/projects/{id}/handoffs", on_project_pool(state, export_handoff));
  t.add(Method::delete_, "/api/projects/{id}/assets/{asset}", on_project_pool(state, remove_asset));
  t.add(Method::post, "/api/projects/{id}/import", on_project_pool(state, import_media));
  t.add(Method::post, "/api/dialogs/media", with_state(state, dialog_media));
  t.add(Method::post, "/api/dialogs/project-folder", on_pool(state, dialog_project_folder));
  t.add(Method::post, "/api/projects/{id}/inspect", on_project_pool(state, inspect_media));
  t.add(Method::post, "/api/projects/{id}/assets/{asset}/samples", on_project_pool(state, sample_asset));
  t.add(Method::post, "/api/projects/{id}/assets/{asset}/proxy", on_project_pool(state, proxy_asset));
  t.add(Method::get, "/api/projects/{id}/assets/{asset}/media", on_project_pool(state, asset_media));
  t.add(Method::get, "/api/artifacts/{*path}", with_state(state, artifact_file));
  t.add(Method::post, "/api/reveal", with_state(state, reveal));
  t.add(Method::get, "/api/runs/{id}", on_pool(state, get_run));  // a run record may be large to read
  t.add(Method::post, "/api/runs/{id}/stop", with_state(state, stop_run));
  t.add(Method::get, "/api/projects/{id}/runs/active", on_project_pool(state, active_run));
  return t;
}

App router(AppState state) {
  auto table = std::make_shared<const RouteTable>(routes(state));
  return make_router(std::move(table), state.web_root());
}

}  // namespace zo_studio
