// The planning run.

#include "zo_workflows/creative/planning.hpp"

namespace zo_workflows::creative {

zo_contracts::Result<zo_contracts::creative::PlanRecord> plan_with(
    const zo_editor::project::Editor&, const zo_media::FfmpegBackend&, std::shared_ptr<zo_search::SearchBackend>,
    const PlanUnderstanding&, std::string_view, zo_contracts::creative::CreativeBrief&,
    std::optional<zo_contracts::creative::CreativeScript>, const zo_observability::RunLog&, const PlanHooks&) {
  return std::unexpected(zo_contracts::ToolError("internal_error", "内部错误"));
}

}  // namespace zo_workflows::creative
