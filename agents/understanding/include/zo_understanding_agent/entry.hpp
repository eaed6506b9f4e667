#pragma once
// The entry points through which the studio, the inspection workflow, the planner and the cloud
// service start an analysis of a project's footage.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/request.hpp"
#include "zo_contracts/analysis/summary.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_observability/run_log.hpp"

namespace zo_understanding_agent::analysis {

// The selected assets (all without a selection) analysed as the request says: the local run, with
// person grouping, reusing current results only when the whole project is analysed.
zo_contracts::Result<zo_contracts::analysis::AnalysisSummary> analyze_selection(
    const zo_editor::project::Editor& editor, const zo_media::FfmpegBackend& media, std::string_view project_id,
    const std::optional<std::vector<std::string>>& selection, const zo_contracts::analysis::AnalysisRequest& request,
    const zo_observability::RunLog& log);

// One asset, or the whole project without an asset id.
zo_contracts::Result<zo_contracts::analysis::AnalysisSummary> analyze(
    const zo_editor::project::Editor& editor, const zo_media::FfmpegBackend& media, std::string_view project_id,
    const std::optional<std::string>& asset_id, const zo_contracts::analysis::AnalysisRequest& request,
    const zo_observability::RunLog& log);

// The assets just imported (an empty list selects nothing).
zo_contracts::Result<zo_contracts::analysis::AnalysisSummary> analyze_imported(
    const zo_editor::project::Editor& editor, const zo_media::FfmpegBackend& media, std::string_view project_id,
    const std::vector<std::string>& imported, const zo_contracts::analysis::AnalysisRequest& request,
    const zo_observability::RunLog& log);

}  // namespace zo_understanding_agent::analysis
