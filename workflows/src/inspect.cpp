/*
 * Imports the given paths into a project, analyses what came in and answers with one summary of
 * both. Input and analysis parameters are settled before the import, so a refused request adds
 * nothing to the project. From then on a failed analysis is first recorded in the summary and
 * logged, and only then turned into the returned error.
 */
#include "zo_workflows/inspect.hpp"

#include <string>
#include <utility>
#include <vector>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"
#include "zo_understanding_agent/analysis.hpp"
#include "zo_understanding_agent/entry.hpp"
#include "zo_workflows/import.hpp"

namespace zo_workflows::inspect {

using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::InspectionRequest;
using zo_contracts::analysis::InspectionSummary;
using zo_contracts::json::Value;

Result<InspectionSummary> inspect(const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& backend,
                                  std::string_view project_id, InspectionRequest request,
                                  const zo_observability::RunLog& log) {
  ZO_TRY(store.load_shared(project_id));

  // One blank entry refuses the whole request, even beside good paths.
  bool blank = request.paths.empty();
  for (const auto& p : request.paths) blank = blank || zo_contracts::text::is_blank(p);
  if (blank) return std::unexpected(ToolError("invalid_input", "请提供素材文件或文件夹路径"));

  auto parameters = ZO_TRY(zo_understanding_agent::analysis::request(store.root(), request.analysis));
  if (parameters.tools.empty()) return std::unexpected(ToolError("invalid_analysis", "请至少选择一个分析工具"));

  Value inputs = Value::object();
  inputs.set("paths", ZO_TRY(zo_contracts::to_json_value(request.paths)));
  inputs.set("parameters", ZO_TRY(zo_contracts::to_json_value(parameters)));
  ZO_TRY(log.event("inspect_inputs", 0.0, std::move(inputs)));

  // The paths are copied here because the summary takes the originals further down.
  auto imported = ZO_TRY(import_media(store, backend, project_id, zo_contracts::ImportRequest{request.paths},
                                      log.scoped(0.0, 0.2)));
  Value imported_data = ZO_TRY(zo_contracts::to_json_value(imported));
  ZO_TRY(log.event("inspect_imported", 0.2, std::move(imported_data)));

  InspectionSummary summary;
  // An import can succeed with every file listed as failed; the summary still carries those
  // failures.
  if (imported.imported.empty()) {
    summary.analysis_error = ToolError("no_imported_assets", "本次输入没有成功导入的素材");
  } else {
    auto analysis = zo_understanding_agent::analysis::analyze_imported(store, backend, project_id, imported.imported,
                                                                       parameters, log.scoped(0.2, 0.98));
    if (analysis) {
      summary.analysis = std::move(*analysis);
    } else {
      summary.analysis_error = std::move(analysis.error());
    }
  }
  summary.project_id = std::string(project_id);
  summary.run_id = log.run_id();
  summary.inputs = std::move(request.paths);
  summary.parameters = std::move(parameters);
  summary.import_ = std::move(imported);
  // Asked only once the fields above are filled, since it judges the summary itself.
  summary.complete = summary.all_done();

  Value summary_data = ZO_TRY(zo_contracts::to_json_value(summary));
  ZO_TRY(log.event("inspection_summary", 0.99, std::move(summary_data)));
  // An analysis is enough for success, even if some files failed to import. Without one the
  // error's details carry the whole summary as JSON, so the caller still learns which assets were
  // added; they stay in the project.
  if (summary.analysis) return summary;
  std::string details = ZO_TRY(zo_contracts::to_json(summary));
  return std::unexpected(ToolError("inspection_failed", "素材检测流程未产生分析结果").with_details(details));
}

}  // namespace zo_workflows::inspect
