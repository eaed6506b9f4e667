// The planning routes and the comment and repair routes of a plan. Every plan operation goes
// through the installed planner, taken afresh for each request (local, or the cloud's).
#include "zo_studio/routes_plans.hpp"

#include <algorithm>

#include "answer.hpp"
#include "zo_creative_tools/brief_ext.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/requests.hpp"
#include "zo_studio/runs.hpp"
#include "zo_workflows/backend.hpp"
#include "zo_workflows/bgm/plan_song.hpp"

namespace zo_studio {

namespace {

namespace cr = zo_contracts::creative;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_observability::RunLog;
using zo_workflows::backend::planner;

// The process's search models as the planner takes them: locked per search, not per run.
std::shared_ptr<zo_search::SearchBackend> search_backend(const AppState& state) { return state.search_models; }

// The stop of a planning or repair run: its flag is registered under the run id only while the
// run waits on its model (or, for a planning run, prepares its material), so a stop at any other
// time is refused as before. A planning run's flag is its media backend's, so that a stop reaches
// the understanding's model calls and media work too.
zo_workflows::ModelStop model_stop(const AppState& state, const RunLog& log, StopFlag flag = new_stop_flag()) {
  return {flag, [stops = state.stops, run_id = log.run_id(), flag]() -> std::shared_ptr<void> {
            return std::make_shared<StopRegistration>(stops, run_id, flag);
          }};
}

}  // namespace

Result<zo_contracts::RunRecord> start_plan_run(const AppState& state, std::string project_id, cr::CreativeBrief brief,
                                               std::optional<cr::CreativeScript> script) {
  RunJob job = job_of([state, project_id, brief = std::move(brief), script = std::move(script)](
                          const RunLog& log) mutable -> Result<cr::PlanRecord> {
    zo_media::FfmpegBackend media;
    return planner()->plan(state.editor, media, search_backend(state), project_id, std::move(brief),
                           std::move(script), log, model_stop(state, log, media.stop()));
  });
  return start_project_run(state, std::move(project_id), "creative_plan", std::move(job));
}

void list_styles(Request, AppState state, Reply reply) {
  answer_blocking<std::vector<cr::StyleInfo>>(
      kPlanTaskPanic,
      [root = state.editor.root()]() -> Result<std::vector<cr::StyleInfo>> { return planner()->list_styles(root); },
      std::move(reply));
}

void start_plan(Request req, AppState state, Reply reply) {
  auto body = json_body_as<cr::CreativeBrief>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  cr::CreativeBrief brief = std::move(*body);
  std::string id = req.param("id");
  if (auto valid = zo_creative_tools::CreativeBriefExt::validate(brief); !valid)
    return reply(error_response(std::move(valid).error()));
  if (brief.bgm) {
    if (brief.audio_mode == cr::AudioMode::narration)
      return reply(error_response(ToolError("invalid_brief", "旁白驱动暂不能和背景音乐同用")));
    auto project = state.editor.load_shared(id);
    if (!project) return reply(error_response(std::move(project).error()));
    auto music = zo_workflows::bgm::brief_bgm(state.editor, **project, *brief.bgm);
    if (!music) return reply(error_response(std::move(music).error()));
    brief.target_duration_us = music->out_us - music->in_us;
    brief.bgm = std::move(*music);
  }
  reply(answer(start_plan_run(state, std::move(id), std::move(brief), std::nullopt)));
}

void list_plans(Request req, AppState state, Reply reply) {
  answer_blocking<std::vector<cr::PlanSummary>>(
      kPlanTaskPanic, [state, id = req.param("id")] { return planner()->list_plans(state.editor, id); },
      std::move(reply));
}

void get_plan(Request req, AppState state, Reply reply) {
  answer_blocking<cr::PlanDetails>(
      kPlanTaskPanic,
      [state, id = req.param("id"), run = req.param("run")] { return planner()->load_plan(state.editor, id, run); },
      std::move(reply));
}

void delete_plan(Request req, AppState state, Reply reply) {
  answer_blocking<zo_contracts::Project>(
      kPlanTaskPanic,
      [state, id = req.param("id"), run = req.param("run")] { return planner()->delete_plan(state.editor, id, run); },
      std::move(reply));
}

void add_plan_comment(Request req, AppState state, Reply reply) {
  auto body = json_body_as<NewComment>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  answer_blocking<cr::PlanDetails>(
      kPlanTaskPanic,
      [state, id = req.param("id"), run = req.param("run"), body = std::move(*body)] {
        return planner()->add_comment(state.editor, id, run, body.beat_id, body.slot, body.text);
      },
      std::move(reply));
}

void delete_plan_comment(Request req, AppState state, Reply reply) {
  answer_blocking<cr::PlanDetails>(
      kPlanTaskPanic,
      [state, id = req.param("id"), run = req.param("run"), comment = req.param("comment")] {
        return planner()->delete_comment(state.editor, id, run, comment);
      },
      std::move(reply));
}

void repair_plan(Request req, AppState state, Reply reply) {
  answer_blocking<zo_contracts::RunRecord>(
      kPlanTaskPanic,
      [state, id = req.param("id"), run = req.param("run")]() -> Result<zo_contracts::RunRecord> {
        auto plan = planner()->load_plan(state.editor, id, run);
        if (!plan) return std::unexpected(std::move(plan).error());
        // A comment on the whole plan has nothing the repair could change: it is left open.
        bool open = std::ranges::any_of(plan->comments, [](const zo_contracts::repair::ShotComment& c) {
          return c.status == zo_contracts::repair::CommentStatus::open && !c.beat_id.empty();
        });
        if (!open) return std::unexpected(ToolError("no_comments", "没有需要修复的评论"));
        RunJob job = job_of([state, id, run](const RunLog& log) -> Result<cr::PlanRecord> {
          return planner()->repair_comments(state.editor, search_backend(state), id, run, log, model_stop(state, log));
        });
        return start_project_run(state, id, "plan_repair", std::move(job));
      },
      std::move(reply));
}

}  // namespace zo_studio
