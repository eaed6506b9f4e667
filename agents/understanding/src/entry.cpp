#include "zo_understanding_agent/entry.hpp"

#include "zo_understanding_agent/analysis.hpp"

namespace zo_understanding_agent::analysis {

using zo_contracts::Result;
using zo_contracts::analysis::AnalysisRequest;
using zo_contracts::analysis::AnalysisSummary;

Result<AnalysisSummary> analyze_selection(const zo_editor::project::Editor& editor, const zo_media::FfmpegBackend& media,
                                          std::string_view project_id,
                                          const std::optional<std::vector<std::string>>& selection,
                                          const AnalysisRequest& request, const zo_observability::RunLog& log) {
  // Visual understanding (the visual run, and the link run after a local one) is not dispatched
  // from here yet: the local run refuses a request with visual rather than skipping it.
  return analyze_local_selection(editor, media, project_id, selection, request, log, true, !selection.has_value());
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
