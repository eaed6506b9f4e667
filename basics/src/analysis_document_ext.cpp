#include "zo_basics/analysis_document_ext.hpp"

namespace zo_basics {
using namespace zo_contracts::analysis;

AnalysisDocument make_analysis_document(AnalysisTool tool, const zo_contracts::MediaAsset* asset,
                                        std::string_view run_id, zo_contracts::json::Value parameters,
                                        AnalysisData data) {
  AnalysisDocument doc;
  doc.tool = tool;
  doc.run_id = std::string(run_id);
  if (asset) {
    doc.asset_id = asset->id;
    doc.source = SourceSignature{asset->source_size, asset->source_modified_ms};
  }
  doc.parameters = std::move(parameters);
  doc.versions = {{"tool", "0.2.0"}};
  doc.data = std::move(data);
  return doc;
}

}  // namespace zo_basics
