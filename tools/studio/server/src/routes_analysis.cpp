// The analysis, understanding and overview routes.
#include "zo_studio/routes_analysis.hpp"

#include <utility>
#include <vector>

#include "answer.hpp"
#include "source_looks.hpp"
#include "zo_basics/ids.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/runs.hpp"
#include "zo_understanding_agent/analysis.hpp"
#include "zo_understanding_agent/entry.hpp"
#include "zo_workflows/backend.hpp"
#include "zo_workflows/panel.hpp"

namespace zo_studio {

using zo_contracts::Result;
using zo_contracts::json::Value;
namespace analysis = zo_understanding_agent::analysis;

namespace {

// The parameter source may be the cloud service: the options route, on an I/O thread, waits for it
// on the blocking pool; a start, whose route already runs there, keeps the wrapper for its answer to
// a throw.
constexpr const char* kOptionsPanic = "读取分析选项的任务异常结束";
constexpr const char* kStartPanic = "启动分析的任务异常结束";

void start_blocking(AppState state, std::string project_id, std::optional<std::string> asset_id, Value overrides,
                    Reply reply) {
  answer_blocking<zo_contracts::RunRecord>(
      kStartPanic,
      [state = std::move(state), project_id = std::move(project_id), asset_id = std::move(asset_id),
       overrides = std::move(overrides)]() mutable {
        return start_analysis(state, std::move(project_id), std::move(asset_id), overrides);
      },
      std::move(reply));
}

}  // namespace

Result<zo_contracts::RunRecord> start_analysis(const AppState& state, std::string project_id,
                                               std::optional<std::string> asset_id, const Value& overrides) {
  zo_contracts::analysis::AnalysisRequest request = ZO_TRY(analysis::request(state.root, overrides));
  RunJob job = [state, project_id, asset_id = std::move(asset_id),
                request = std::move(request)](const zo_observability::RunLog& log) -> Result<Value> {
    zo_media::FfmpegBackend media;
    // Stoppable while the analysis works and its result is converted.
    StopRegistration registered(state.stops, log.run_id(), media.stop());
    auto summary = analysis::analyze(state.editor, media, project_id, asset_id, request, log);
    if (!summary) return std::unexpected(std::move(summary).error());
    return zo_contracts::to_json_value(*summary);
  };
  return start_project_run(state, std::move(project_id), "analyze", std::move(job));
}

void analysis_options(Request, AppState state, Reply reply) {
  answer_blocking<zo_contracts::analysis::AnalysisRequest>(
      kOptionsPanic, [root = state.root] { return analysis::request(root, std::nullopt); }, std::move(reply));
}

void analysis_statuses(Request req, AppState state, Reply reply) {
  auto project = state.editor.load_shared(req.param("id"));
  if (!project) return reply(error_response(std::move(project).error()));
  // Each source's file is looked at within the route's wait.
  using Statuses = std::vector<zo_contracts::analysis::AssetAnalysisStatus>;
  auto statuses = look_within(state.route_wait, [project = *project]() -> Result<Statuses> {
    Statuses out;
    out.reserve(project->assets.size());
    for (const auto& asset : project->assets) out.push_back(analysis::source_status(asset));
    return out;
  });
  if (!statuses) return reply(error_response(std::move(statuses).error()));
  reply(json_response(*statuses));
}

void analyze_project(Request req, AppState state, Reply reply) {
  auto body = json_body(req);
  if (!body) return reply(error_response(std::move(body).error()));
  start_blocking(std::move(state), req.param("id"), std::nullopt, std::move(*body), std::move(reply));
}

void analyze_asset(Request req, AppState state, Reply reply) {
  // An asset id that could name no asset is refused before a run starts, as project ids are.
  if (auto bad = zo_basics::check_plain_id(req.param("asset")); !bad) return reply(error_response(std::move(bad).error()));
  auto body = json_body(req);
  if (!body) return reply(error_response(std::move(body).error()));
  start_blocking(std::move(state), req.param("id"), req.param("asset"), std::move(*body), std::move(reply));
}

void trip_overview(Request req, AppState state, Reply reply) {
  answer_blocking<zo_contracts::overview::TripOverview>(
      "行程概览任务异常结束",
      [state = std::move(state), id = req.param("id")] {
        // The sources' tags are read within the route's wait: a file on a mount gone silent fails
        // the overview naming it, its probe ended.
        zo_media::FfmpegBackend media(zo_media::ToolLimits{.read = state.route_wait});
        return zo_workflows::backend::understanding()->trip_overview(state.editor, media, id);
      },
      std::move(reply));
}

void understanding_panel(Request req, AppState state, Reply reply) {
  answer_blocking<zo_workflows::backend::UnderstandingPanel>(
      "读取理解结果的任务异常结束",
      [state = std::move(state), id = req.param("id"), asset = req.param("asset")] {
        return zo_workflows::backend::understanding()->panel(state.editor, id, asset);
      },
      std::move(reply));
}

}  // namespace zo_studio
