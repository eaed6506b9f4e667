#pragma once
// What an inspection was asked to do, and the state of an asset's analyses: the failure of one
// tool on one asset, and an asset's source file compared with what was recorded at import.

#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_contracts::analysis {

// The body of an inspection: files or folders to import, and optional overrides of the analysis
// parameters (a missing key and null both mean none). `[paths]` alone also reads.
struct InspectionRequest {
  std::vector<std::string> paths;
  std::optional<json::Value> analysis;

  friend bool operator==(const InspectionRequest&, const InspectionRequest&) = default;
};
ZO_RECORD(InspectionRequest, ZO_F(paths), ZO_F(analysis).def())

// One asset and tool whose analysis failed, and why.
struct AnalysisFailure {
  std::string asset_id;
  AnalysisTool tool = AnalysisTool::temporal;
  ToolError error;

  friend bool operator==(const AnalysisFailure&, const AnalysisFailure&) = default;
};
ZO_RECORD(AnalysisFailure, ZO_F(asset_id), ZO_F(tool), ZO_F(error))

// An asset's source file as found now. Exactly one of `current_source` and `error` is present;
// `source_matches_catalog` is true only when the signature equals the one recorded at import.
struct AssetAnalysisStatus {
  std::string asset_id;
  std::optional<SourceSignature> current_source;
  bool source_matches_catalog = false;
  std::optional<ToolError> error;

  // The status from a signature just taken (or the error of taking it) and the recorded one.
  static AssetAnalysisStatus of(std::string asset_id, const Result<SourceSignature>& current,
                                const SourceSignature& recorded);

  friend bool operator==(const AssetAnalysisStatus&, const AssetAnalysisStatus&) = default;
};
ZO_RECORD(AssetAnalysisStatus, ZO_F(asset_id), ZO_F(current_source), ZO_F(source_matches_catalog), ZO_F(error))

inline AssetAnalysisStatus AssetAnalysisStatus::of(std::string asset_id, const Result<SourceSignature>& current,
                                                   const SourceSignature& recorded) {
  AssetAnalysisStatus s;
  s.asset_id = std::move(asset_id);
  if (current) {
    s.current_source = *current;
    s.source_matches_catalog = *current == recorded;
  } else {
    s.error = current.error();
  }
  return s;
}

}  // namespace zo_contracts::analysis
