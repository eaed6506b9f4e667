/*
 * Builds an analysis result in memory, saves it as JSON beside a small revision marker, and later
 * tells from that marker whether a saved result matches the current time axis.
 */
#include "zo_basics/analysis_document_ext.hpp"

#include <system_error>

#include "zo_basics/atomic_write.hpp"

namespace zo_basics {
using namespace zo_contracts::analysis;

AnalysisDocument make_analysis_document(AnalysisTool tool, const zo_contracts::MediaAsset* asset,
                                        std::string_view run_id, zo_contracts::json::Value parameters,
                                        AnalysisData data) {
  AnalysisDocument doc;
  doc.tool = tool;
  doc.run_id = std::string(run_id);
  // Without an asset, asset_id and source keep their defaults.
  if (asset) {
    doc.asset_id = asset->id;
    doc.source = SourceSignature{asset->source_size, asset->source_modified_ms};
  }
  doc.parameters = std::move(parameters);
  doc.versions = {{"tool", std::string(kAnalysisToolVersion)}};
  doc.data = std::move(data);
  return doc;
}

zo_contracts::Result<void> write_analysis_document(const std::filesystem::path& folder, const AnalysisDocument& doc) {
  // Serialized first, so a document that fails here creates no folder.
  auto text = zo_contracts::to_json_pretty(doc);
  if (!text) return std::unexpected(text.error());
  ZO_TRY(create_folders(folder));
  ZO_TRY(write_atomic(folder / "result.json", *text, Sync::data));
  // Written last: if the result's write fails, no marker is added for it.
  return write_atomic(folder / kTimeAxisFile, kTimeAxisRevision, Sync::data);
}

bool on_current_time_axis(const std::filesystem::path& result_file) {
  // A missing or unreadable marker counts as outdated; the comparison is byte for byte.
  auto kept = read_file(result_file.parent_path() / kTimeAxisFile);
  return kept && *kept == kTimeAxisRevision;
}

}  // namespace zo_basics
