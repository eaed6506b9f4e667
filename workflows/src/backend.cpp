// The service slots of the understanding store and the planner, and the local planner, which
// forwards every operation to the workflow of the same name.

#include "zo_workflows/backend.hpp"

#include <string>
#include <utility>

#include "zo_media/capture_time.hpp"
#include "zo_workflows/creative/confirm.hpp"
#include "zo_workflows/creative/manual.hpp"
#include "zo_workflows/creative/materials.hpp"
#include "zo_workflows/creative/overview.hpp"
#include "zo_workflows/creative/planning.hpp"
#include "zo_workflows/creative/plans_manage.hpp"
#include "zo_workflows/creative/swaps.hpp"
#include "zo_workflows/plans.hpp"
#include "zo_workflows/repair/comments.hpp"
#include "zo_workflows/repair/run.hpp"

namespace zo_workflows::backend {

namespace {

// Creates the slot on the first call and hands out that same object afterwards. As a
// function-local static it is initialised exactly once even when threads race, and it is ready
// whenever `use_understanding` runs, including during the static initialisation of another source
// file.
ServiceSlot<UnderstandingStore>& understanding_slot() {
  static ServiceSlot<UnderstandingStore> slot;
  return slot;
}

}  // namespace

// Ownership moves into the slot. The choice affects later calls of `understanding()`; a pointer
// handed out earlier still refers to the store it was given.
void use_understanding(std::shared_ptr<UnderstandingStore> store) { understanding_slot().put(std::move(store)); }

// Looks the slot up on every call, so callers should ask again rather than cache the result if
// they need to see a later install. The fallback is built anew each time and is not put into the
// slot: two calls with nothing installed return two distinct objects, so state kept in one would
// not reach the next.
std::shared_ptr<UnderstandingStore> understanding() {
  if (auto installed = understanding_slot().get()) return installed;
  return std::make_shared<LocalUnderstanding>();
}

zo_contracts::Result<zo_contracts::overview::TripOverview> LocalUnderstanding::trip_overview(
    const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& backend,
    std::string_view project_id) const {
  // The `creative::` qualifier is needed: inside this member the bare name finds the member
  // itself, not the workflow.
  return creative::trip_overview(store, backend, project_id);
}

zo_contracts::Result<UnderstandingPanel> LocalUnderstanding::panel(const zo_editor::project::Editor& store,
                                                                   std::string_view project_id,
                                                                   std::string_view asset_id) const {
  return understanding_panel(store, project_id, asset_id);
}

// Joins the two parts with a single space, date first; the conversion from seconds is left wholly
// to `wall_clock_parts`.
std::string wall_clock_text(std::int64_t seconds) {
  auto [date, time] = zo_media::wall_clock_parts(seconds);
  return date + " " + time;
}


namespace cr = zo_contracts::creative;
using zo_contracts::Result;
using zo_editor::project::Editor;

namespace {

// Same lazy, once-only construction as `understanding_slot`, but a separate object, so installing
// a planner leaves the understanding store alone and vice versa.
ServiceSlot<PlannerBackend>& planner_slot() {
  static ServiceSlot<PlannerBackend> slot;
  return slot;
}

}  // namespace

void use_planner(std::shared_ptr<PlannerBackend> backend) { planner_slot().put(std::move(backend)); }

// An installed planner wins; otherwise the caller becomes the owner of a fresh `LocalPlanner` that
// the slot never sees.
std::shared_ptr<PlannerBackend> planner() {
  if (auto installed = planner_slot().get()) return installed;
  return std::make_shared<LocalPlanner>();
}

// Takes `search` and `edited_script` by value and moves them on, so neither may be used here after
// the call. An absent script is passed along as an empty optional.
Result<cr::PlanRecord> LocalPlanner::plan(const Editor& store, const zo_media::FfmpegBackend& media,
                                          std::shared_ptr<zo_search::SearchBackend> search,
                                          std::string_view project_id, cr::CreativeBrief brief,
                                          std::optional<cr::CreativeScript> edited_script,
                                          const zo_observability::RunLog& log, const ModelStop& stop) const {
  // The qualifier picks the `creative` class, built from the media backend, over this namespace's
  // own `LocalUnderstanding`. It lives on this stack frame, so `plan_with` may use it only until
  // it returns and must not keep a reference to it.
  const creative::LocalUnderstanding understanding(media);
  return creative::plan_with(store, media, std::move(search), understanding, project_id, brief,
                             std::move(edited_script), log, {}, stop);
}

Result<cr::PlanRecord> LocalPlanner::repair_comments(const Editor& store, std::shared_ptr<zo_search::SearchBackend> search,
                                                     std::string_view project_id, std::string_view run_id,
                                                     const zo_observability::RunLog& log,
                                                     const ModelStop& stop) const {
  // The `{}` fills the parameter before `stop` with its empty value; dropping it would shift
  // `stop` into the wrong position.
  return repair::repair_comments(store, std::move(search), project_id, run_id, log, {}, stop);
}

Result<cr::PlanDetails> LocalPlanner::load_plan(const Editor& store, std::string_view project_id,
                                                std::string_view run_id) const {
  // Without `plans::` this would call itself with the same arguments and recurse without end. The
  // other forwarders that share a workflow's name need their qualifiers for the same reason.
  return plans::load_plan(store, project_id, run_id);
}

Result<std::vector<cr::PlanSummary>> LocalPlanner::list_plans(const Editor& store,
                                                              std::string_view project_id) const {
  return creative::list_plans(store, project_id);
}

Result<zo_contracts::Project> LocalPlanner::restore_plan(const Editor& store, std::string_view project_id,
                                                         std::string_view run_id, std::uint32_t version,
                                                         bool with_timeline) const {
  return creative::restore_plan(store, project_id, run_id, version, with_timeline);
}

Result<zo_contracts::Project> LocalPlanner::delete_plan(const Editor& store, std::string_view project_id,
                                                        std::string_view run_id) const {
  return creative::delete_plan(store, project_id, run_id);
}

// The one planner operation here that returns a plain value instead of a `Result`, so callers get
// no error to inspect.
std::vector<cr::StyleInfo> LocalPlanner::list_styles(const std::filesystem::path& root) const {
  return creative::list_styles(root);
}

Result<cr::PlanDetails> LocalPlanner::swap_draft_candidates(const Editor& store, std::string_view project_id,
                                                            std::string_view run_id,
                                                            std::vector<creative::SlotChoice> choices) const {
  return creative::swap_draft_candidates(store, project_id, run_id, choices);
}

Result<std::pair<cr::PlanDetails, std::string>> LocalPlanner::add_manual_candidate(
    const Editor& store, std::string_view project_id, std::string_view run_id, std::string_view beat_id,
    std::uint32_t slot, std::string_view from, std::int64_t source_in_us) const {
  // An error leaves the function at this line through `ZO_TRY`, so `pick` always holds a finished
  // result below.
  creative::ManualPick pick =
      ZO_TRY(creative::add_manual_candidate(store, project_id, run_id, beat_id, slot, from, source_in_us));
  // Repackages the workflow's own struct as the pair the interface promises: the updated plan
  // first, then the id of the added candidate. Each move empties a different member, so their
  // order does not matter.
  return std::pair{std::move(pick.plan), std::move(pick.candidate_id)};
}

// `slot` is passed on as it came: an empty optional stays empty and is not turned into slot 0.
Result<cr::PlanDetails> LocalPlanner::add_comment(const Editor& store, std::string_view project_id,
                                                  std::string_view run_id, std::string_view beat_id,
                                                  std::optional<std::uint32_t> slot, std::string_view text) const {
  return repair::add_comment(store, project_id, run_id, beat_id, slot, text);
}

Result<cr::PlanDetails> LocalPlanner::delete_comment(const Editor& store, std::string_view project_id,
                                                     std::string_view run_id, std::string_view comment_id) const {
  return repair::delete_comment(store, project_id, run_id, comment_id);
}

Result<cr::PlanDetails> LocalPlanner::remove_manual_candidate(const Editor& store, std::string_view project_id,
                                                              std::string_view run_id, std::string_view beat_id,
                                                              std::uint32_t slot,
                                                              std::string_view candidate_id) const {
  return creative::remove_manual_candidate(store, project_id, run_id, beat_id, slot, candidate_id);
}

}  // namespace zo_workflows::backend
