#include "zo_understanding_agent/entry.hpp"

#include "analysis_steps.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_understanding_agent/analysis.hpp"
#include "zo_understanding_agent/visual.hpp"

namespace zo_understanding_agent::analysis {

using zo_contracts::Result;
using zo_contracts::analysis::AnalysisRequest;
using zo_contracts::analysis::AnalysisSummary;

Result<AnalysisSummary> analyze_selection(const zo_editor::project::Editor& editor, const zo_media::FfmpegBackend& media,
                                          std::string_view project_id,
                                          const std::optional<std::vector<std::string>>& selection,
                                          const AnalysisRequest& request, const zo_observability::RunLog& log) {
  if (request.has_tool(zo_contracts::analysis::AnalysisTool::visual))
    return visual::analyze_selection(editor, media, project_id, selection, request, log);
  AnalysisSummary summary =
      ZO_TRY(analyze_local_selection(editor, media, project_id, selection, request, log, true, !selection.has_value()));
  // Assets understood elsewhere take over that understanding; a failure here leaves the local
  // results as they are.
  if (auto linked = visual::link_selection(editor, media, project_id, selection, request, log, summary); !linked) {
    zo_contracts::json::Value fields = zo_contracts::json::object_of({{"error", detail::error_json(linked.error())}});
    ZO_TRY(log.warning("visual_link", 1.0, std::move(fields)));
  }
  return summary;
}

Result<AnalysisSummary> analyze(const zo_editor::project::Editor& editor, const zo_media::FfmpegBackend& media,
                                std::string_view project_id, const std::optional<std::string>& asset_id,
                                const AnalysisRequest& request, const zo_observability::RunLog& log) {
  std::optional<std::vector<std::string>> selection;
  if (asset_id) selection = std::vector<std::string>{*asset_id};
  return analyze_selection(editor, media, project_id, selection, request, log);
}

Result<AnalysisSummary> analyze_imported(const zo_editor::project::Editor& editor, const zo_media::FfmpegBackend& media,
                                         std::string_view project_id, const std::vector<std::string>& imported,
                                         const AnalysisRequest& request, const zo_observability::RunLog& log) {
  return analyze_selection(editor, media, project_id, imported, request, log);
}

}  // namespace zo_understanding_agent::analysis
