// The timeline routes: save an edited timeline, put an earlier one back, export it as a video or
// hand it off to other editing software.
#include <fmt/format.h>

#include "answer.hpp"
#include "zo_contracts/bgm/requests.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/timeline.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_memory/interactions.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/edits_after_plan.hpp"
#include "zo_studio/routes.hpp"
#include "zo_studio/runs.hpp"
#include "zo_workflows/creative/confirm.hpp"
#include "zo_workflows/export.hpp"

namespace zo_studio {

namespace {

// The follow-ups of a stored timeline (the active plan's copy of it, the edits after the plan);
// nothing in them changes the answer.
zo_contracts::Result<zo_contracts::Project> saved(const AppState& state,
                                                  zo_contracts::Result<zo_contracts::Project> project) {
  if (!project) return project;
  (void)zo_workflows::creative::mirror_active_timeline(state.files, *project);
  record_edits_after_plan(state, *project);
  return project;
}

constexpr const char* kTimelinePanic = "工具任务异常终止";

// The "exported" interaction of a finished export; a log that cannot be written changes nothing.
void record_export(const AppState& state, const std::string& project_id, const std::string& run_id,
                   std::string summary, zo_contracts::json::Value data) {
  auto memory = zo_memory::Interactions::open(state.root, project_id);
  if (!memory) return;
  (void)memory->append(zo_contracts::memory::InteractionKind::exported, run_id, std::move(summary), std::move(data));
}

}  // namespace

// The save and its follow-ups read files the service may write. Their route already runs on the
// blocking pool; the wrapper is kept for its answer to a throw (kTimelinePanic).
void save_timeline(Request req, AppState state, Reply reply) {
  auto body = json_body_as<zo_contracts::Timeline>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  answer_blocking<zo_contracts::Project>(
      kTimelinePanic,
      [state, id = req.param("id"), timeline = std::move(*body)]() mutable {
        return saved(state, state.editor.save_timeline(id, std::move(timeline)));
      },
      std::move(reply));
}

void restore_timeline(Request req, AppState state, Reply reply) {
  auto body = json_body_as<zo_contracts::bgm::RestoreTimelineRequest>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  answer_blocking<zo_contracts::Project>(
      kTimelinePanic,
      [state, id = req.param("id"), body = std::move(*body)]() mutable {
        return saved(state, state.editor.restore_timeline(id, std::move(body.timeline), std::move(body.bgm)));
      },
      std::move(reply));
}

void export_video(Request req, AppState state, Reply reply) {
  auto project = state.editor.load_shared(req.param("id"));
  if (!project) return reply(error_response(std::move(project).error()));
  std::string id = (*project)->id;
  RunJob job = job_of([state, shared = std::move(*project)](const zo_observability::RunLog& log) {
    const zo_contracts::Project& project = *shared;
    zo_media::FfmpegBackend media;
    // Stoppable until the export call has returned.
    StopRegistration registered(state.stops, log.run_id(), media.stop());
    auto record = zo_workflows::export_video(state.editor, media, project, log, media.stop().get(), &state.songs);
    if (record) {
      zo_contracts::json::Value data = zo_contracts::json::object_of({
          {"timeline_version", zo_contracts::json::Value(record->timeline_version)}
      });
      record_export(state, project.id, log.run_id(), fmt::format("导出视频，{} 个镜头", record->clips.size()),
                    std::move(data));
    }
    return record;
  });
  reply(answer(start_project_run(state, std::move(id), "export_video", std::move(job))));
}

void export_handoff(Request req, AppState state, Reply reply) {
  auto project = state.editor.load_shared(req.param("id"));
  if (!project) return reply(error_response(std::move(project).error()));
  std::string id = (*project)->id;
  RunJob job = job_of([state, shared = std::move(*project)](const zo_observability::RunLog& log) {
    const zo_contracts::Project& project = *shared;
    auto record = zo_workflows::export_handoff(state.editor, state.media, project, log, &state.songs);
    if (record) {
      zo_contracts::json::Value data = zo_contracts::json::object_of({
          {"handoff", zo_contracts::json::Value(true)},
          {"timeline_version", zo_contracts::json::Value(record->timeline_version)}
      });
      record_export(state, project.id, log.run_id(), fmt::format("导出到剪辑软件，{} 个镜头", record->clip_count),
                    std::move(data));
    }
    return record;
  });
  reply(answer(start_project_run(state, std::move(id), "export_handoff", std::move(job))));
}

}  // namespace zo_studio
