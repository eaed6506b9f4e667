#include "zo_contracts/visual/context.hpp"

namespace zo_contracts::visual {

VisualContext slim_for_keeping(VisualContext context) {
  for (VisualDependency& d : context.dependencies)
    for (analysis::AnalysisReference& r : d.references)
      if (r.tool == analysis::AnalysisTool::person_groups && r.parameters.is_object()) r.parameters.erase("inputs");
  return context;
}

std::optional<std::string_view> evidence_list_key(analysis::AnalysisTool tool) {
  using analysis::AnalysisTool;
  switch (tool) {
    case AnalysisTool::temporal: return "cuts_us";
    case AnalysisTool::quality: return "issues";
    case AnalysisTool::audio: return "silence";
    case AnalysisTool::person: return "observations";
    case AnalysisTool::person_groups: return "groups";
    case AnalysisTool::shake: return "segments";
    case AnalysisTool::visual: return std::nullopt;
  }
  return std::nullopt;
}

VisualDependencyStatus summarised_status(analysis::AnalysisTool tool, const json::Value& values) {
  auto key = evidence_list_key(tool);
  if (!key) return VisualDependencyStatus::available;
  const json::Value* list = values.find(*key);
  bool nothing = list && list->is_array() && list->as_array().empty();
  return nothing ? VisualDependencyStatus::not_detected : VisualDependencyStatus::available;
}

Result<std::vector<VisualContext>> read_context_file(std::string_view text) {
  return from_json<std::vector<VisualContext>>(text);
}

Result<std::string> context_file_text(const std::vector<VisualContext>& contexts) {
  return to_json_pretty(contexts);
}

}  // namespace zo_contracts::visual
