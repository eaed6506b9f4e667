#pragma once
// An analysis request: the tools to run and the options of each analysis. Every field has a
// default, so {} and [] both read as the default request; the request in force is read from a
// merged generic value.

#include <vector>

#include "zo_contracts/analysis/options.hpp"
#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/visual/options.hpp"

namespace zo_contracts::analysis {

struct AnalysisRequest {
  // Kept as given: order, repetitions and an empty list. Runs take it as a set and refuse an
  // empty one (check_tools).
  std::vector<AnalysisTool> tools = {AnalysisTool::temporal, AnalysisTool::quality, AnalysisTool::person,
                                     AnalysisTool::shake};
  TemporalOptions temporal;
  QualityOptions quality;
  AudioOptions audio;
  PersonOptions person;
  ShakeOptions shake;
  visual::VisualOptions visual;
  bool force_visual = false;

  bool has_tool(AnalysisTool t) const;
  // `invalid_analysis` "请至少选择一个分析工具" for an empty tool list.
  Result<void> check_tools() const;

  friend bool operator==(const AnalysisRequest&, const AnalysisRequest&) = default;
};
ZO_RECORD(AnalysisRequest, ZO_F(tools).def(), ZO_F(temporal).def(), ZO_F(quality).def(), ZO_F(audio).def(),
          ZO_F(person).def(), ZO_F(shake).def(), ZO_F(visual).def(), ZO_F(force_visual).def())

inline bool AnalysisRequest::has_tool(AnalysisTool t) const {
  for (AnalysisTool x : tools)
    if (x == t) return true;
  return false;
}

inline Result<void> AnalysisRequest::check_tools() const {
  if (tools.empty()) return std::unexpected(ToolError("invalid_analysis", "请至少选择一个分析工具"));
  return {};
}

}  // namespace zo_contracts::analysis
