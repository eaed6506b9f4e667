#pragma once
// The stored outcome of one analysis run ("result.json" in the run's folder): which analysis, run,
// asset and source state, the parameters and component versions, and the tagged result.
// Documents are written pretty with two blanks (to_json_pretty) and read from text (from_json)
// or from a parsed value (from_json_value).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zo_contracts/analysis/envelope.hpp"
#include "zo_contracts/analysis/reference.hpp"

namespace zo_contracts::analysis {

struct AnalysisDocument {
  AnalysisTool tool = AnalysisTool::temporal;
  std::string run_id;
  std::optional<std::string> asset_id;  // absent for the project's person grouping
  std::optional<SourceSignature> source;
  json::Value parameters;  // the options the run used, as a generic value (null is a value)
  std::map<std::string, std::string> versions;
  AnalysisData data;

  // The entry of `versions` ("tool", "ffmpeg", "algorithm", "sface", "search_package"), if any.
  std::optional<std::string_view> version(std::string_view key) const {
    auto it = versions.find(std::string(key));
    if (it == versions.end()) return std::nullopt;
    return it->second;
  }

  friend bool operator==(const AnalysisDocument&, const AnalysisDocument&) = default;
};
ZO_RECORD(AnalysisDocument, ZO_F(tool), ZO_F(run_id), ZO_F(asset_id), ZO_F(source), ZO_F(parameters),
          ZO_F(versions), ZO_F(data))

}  // namespace zo_contracts::analysis
