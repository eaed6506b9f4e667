/*
 * Gives the analysis steps their display labels and turns errors into JSON for log entries.
 */
#include "analysis_steps.hpp"

#include <utility>

namespace zo_understanding_agent::analysis::detail {

using zo_contracts::analysis::AnalysisTool;

std::string_view step_label(AnalysisTool tool) {
  switch (tool) {
    case AnalysisTool::temporal: return "镜头变化分析";
    case AnalysisTool::quality: return "画质筛查";
    case AnalysisTool::audio: return "音频分析";
    case AnalysisTool::person: return "人物分析";
    case AnalysisTool::person_groups: return "人物分组";
    case AnalysisTool::visual: return "模型理解画面";
    case AnalysisTool::shake: return "抖动检测";
  }
  // Reached just for a value outside the enumerators above.
  return "";
}

zo_contracts::json::Value error_json(const zo_contracts::ToolError& error) {
  auto v = zo_contracts::to_json_value(error);
  // If the conversion fails, a default value stands in, so reporting one error cannot raise
  // another.
  return v ? std::move(*v) : zo_contracts::json::Value();
}

}  // namespace zo_understanding_agent::analysis::detail
