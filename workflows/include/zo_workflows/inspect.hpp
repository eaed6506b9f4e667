#pragma once
// Inspection: an import followed by the analysis of what it imported, in one blocking call that
// reports into one run.

#include <string_view>

#include "zo_contracts/analysis/status.hpp"
#include "zo_contracts/analysis/summary.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_observability/run_log.hpp"

namespace zo_workflows::inspect {

// Checks, in order: the project loads, every path is non-blank (invalid_input), the analysis
// parameters in force can be made and select a tool (invalid_analysis). Then "inspect_inputs" (0),
// the import over 0 to 0.2, "inspect_imported" (0.2), the analysis of the imported assets over 0.2
// to 0.98 and "inspection_summary" (0.99). Failures of single files or analyses only make the
// summary incomplete; without an analysis the call ends with inspection_failed, the summary as
// compact JSON in the details. Finishing the run is left to the caller.
zo_contracts::Result<zo_contracts::analysis::InspectionSummary> inspect(
    const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& backend, std::string_view project_id,
    zo_contracts::analysis::InspectionRequest request, const zo_observability::RunLog& log);

}  // namespace zo_workflows::inspect
