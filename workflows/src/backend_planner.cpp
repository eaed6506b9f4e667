// The planner slot and the local planner, which forwards every operation to the workflow of the
// same name.

#include <string>
#include <utility>

#include "zo_workflows/backend.hpp"
#include "zo_workflows/creative/confirm.hpp"
#include "zo_workflows/creative/materials.hpp"
#include "zo_workflows/creative/planning.hpp"
#include "zo_workflows/creative/plans_manage.hpp"
#include "zo_workflows/creative/swaps.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::backend {

namespace cr = zo_contracts::creative;
using zo_contracts::Result;
using zo_editor::project::Editor;

namespace {

// The slot is a function-local static, built on the first call, so it can be used from another
// file's static initialisation and concurrent first calls build it once. use_planner and planner
// share this one object.
ServiceSlot<PlannerBackend>& planner_slot() {
  static ServiceSlot<PlannerBackend> slot;
  return slot;
}

// Operations whose workflow is not part of this build yet.
zo_contracts::ToolError not_built(std::string_view operation) {
  // The view is copied into a std::string first, because a string_view cannot be joined to a
  // literal with +. For add_comment the details read "add_comment is not available".
  return zo_contracts::ToolError("internal_error", "内部错误").with_details(std::string(operation) + " is not available");
}

}  // namespace

// What is put here is what later planner() calls look for before they fall back to the local
// planner.
void use_planner(std::shared_ptr<PlannerBackend> backend) { planner_slot().put(std::move(backend)); }

// With nothing installed, each call makes a new LocalPlanner, so two callers may hold different
// objects and no state should be expected to carry over between calls. The returned pointer shares
// ownership, so the caller's planner stays alive while it is held.
std::shared_ptr<PlannerBackend> planner() {
  if (auto installed = planner_slot().get()) return installed;
  return std::make_shared<LocalPlanner>();
}

Result<cr::PlanRecord> LocalPlanner::plan(const Editor& store, const zo_media::FfmpegBackend& media,
                                          std::shared_ptr<zo_search::SearchBackend> search,
                                          std::string_view project_id, cr::CreativeBrief brief,
                                          std::optional<cr::CreativeScript> edited_script,
                                          const zo_observability::RunLog& log) const {
  // This object lives on the stack and ends with this call, so plan_with must be done with it when
  // it returns. It works on the same media backend that is passed to plan_with directly.
  const creative::LocalUnderstanding understanding(media);
  return creative::plan_with(store, media, std::move(search), understanding, project_id, brief,
                             std::move(edited_script), log);
}

// Refuses at once: the parameters are unnamed because none is read, and neither the store nor the
// search backend is touched.
Result<cr::PlanRecord> LocalPlanner::repair_comments(const Editor&, std::shared_ptr<zo_search::SearchBackend>,
                                                     std::string_view, std::string_view,
                                                     const zo_observability::RunLog&) const {
  return std::unexpected(not_built("repair_comments"));
}

Result<cr::PlanDetails> LocalPlanner::load_plan(const Editor& store, std::string_view project_id,
                                                std::string_view run_id) const {
  // This one lives in the plans namespace, while the other forwarded operations are in creative.
  return plans::load_plan(store, project_id, run_id);
}

Result<std::vector<cr::PlanSummary>> LocalPlanner::list_plans(const Editor& store,
                                                              std::string_view project_id) const {
  // The namespace must stay in the call. A bare list_plans would find this member first and not
  // the workflow; the same holds for the other forwarders named like their workflow.
  return creative::list_plans(store, project_id);
}

Result<zo_contracts::Project> LocalPlanner::restore_plan(const Editor& store, std::string_view project_id,
                                                         std::string_view run_id, std::uint32_t version,
                                                         bool with_timeline) const {
  // The workflow's error, like its project, goes back to the caller unchanged.
  return creative::restore_plan(store, project_id, run_id, version, with_timeline);
}

Result<zo_contracts::Project> LocalPlanner::delete_plan(const Editor& store, std::string_view project_id,
                                                        std::string_view run_id) const {
  return creative::delete_plan(store, project_id, run_id);
}

// Unlike the other operations this returns a plain vector, so a caller gets no error to look at,
// and it reads from a folder rather than through a project store.
std::vector<cr::StyleInfo> LocalPlanner::list_styles(const std::filesystem::path& root) const {
  return creative::list_styles(root);
}

Result<cr::PlanDetails> LocalPlanner::swap_draft_candidates(const Editor& store, std::string_view project_id,
                                                            std::string_view run_id,
                                                            std::vector<creative::SlotChoice> choices) const {
  // The choices are owned by this call's parameter, so they last until the workflow has returned.
  return creative::swap_draft_candidates(store, project_id, run_id, choices);
}

// The pair is the success type alone; for now callers get the internal_error from not_built and no
// plan is changed.
Result<std::pair<cr::PlanDetails, std::string>> LocalPlanner::add_manual_candidate(
    const Editor&, std::string_view, std::string_view, std::string_view, std::uint32_t, std::string_view,
    std::int64_t) const {
  return std::unexpected(not_built("add_manual_candidate"));
}

Result<cr::PlanDetails> LocalPlanner::add_comment(const Editor&, std::string_view, std::string_view,
                                                  std::string_view, std::optional<std::uint32_t>,
                                                  std::string_view) const {
  return std::unexpected(not_built("add_comment"));
}

Result<cr::PlanDetails> LocalPlanner::delete_comment(const Editor&, std::string_view, std::string_view,
                                                     std::string_view) const {
  return std::unexpected(not_built("delete_comment"));
}

Result<cr::PlanDetails> LocalPlanner::remove_manual_candidate(const Editor&, std::string_view, std::string_view,
                                                              std::string_view, std::uint32_t,
                                                              std::string_view) const {
  return std::unexpected(not_built("remove_manual_candidate"));
}

}  // namespace zo_workflows::backend
