/*
 * Re-reviews the plan behind the current timeline and stores the result beside that plan.
 * review_plan first checks that the run may be reviewed, then loads script, fill and capture times
 * and starts a review from the rule checks. Frame and model checks add to that same review object
 * while their images go to a staged folder. Earlier model findings are kept only if the timeline
 * has not changed. The review file, the frames and the plan's review reference are then settled
 * together inside one project update.
 */
#include "zo_workflows/review/run.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "zo_basics/clock.hpp"
#include "zo_contracts/creative/details.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_review/plan_review_ext.hpp"
#include "zo_search/catalog.hpp"
#include "zo_workflows/review/suggestions.hpp"
#include "zo_workflows/review_frames/frames.hpp"
#include "zo_workflows/review_frames/staging.hpp"
#include "zo_workflows/review_model/findings.hpp"

namespace zo_workflows::review {
namespace fs = std::filesystem;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::creative::PlanDetails;
using zo_contracts::creative::PlanRecord;
using zo_contracts::creative::PlanReview;
using zo_contracts::creative::ReviewLayer;

namespace {

ToolError not_current() { return ToolError("plan_not_current", "只能对当前时间线所属的方案重新自审"); }

bool asks(const std::vector<ReviewLayer>& layers, ReviewLayer layer) {
  return std::find(layers.begin(), layers.end(), layer) != layers.end();
}

// The plan's earlier review, when its recorded file still reads as one.
std::optional<PlanReview> earlier_review(const DataRoot& data, std::string_view project_id, const PlanRecord& plan) {
  if (!plan.review_path) return std::nullopt;
  auto review = plans::read_review(data, project_id, *plan.review_path);
  // An earlier review that cannot be read counts as no review, so it never stops the new run.
  if (!review) return std::nullopt;
  return std::move(*review);
}

// Frame references into folder `from` now cite the same file name in folder `to` (both among the
// media artifacts); carried findings that cite the final folder thus follow the frames to the
// staged one that the check has just rebuilt.
Result<void> repoint_frames(const DataRoot& data, const fs::path& from, const fs::path& to, PlanReview& review) {
  // The trailing slash keeps the prefix test to this one folder: "review-frames/a.jpg" matches,
  // while a sibling such as "review-frames-2/a.jpg" does not.
  const std::string from_ref = ZO_TRY(data.artifact_reference(from)) + "/";
  const std::string to_ref = ZO_TRY(data.artifact_reference(to)) + "/";
  // A reference with a further slash after the prefix lies in a subfolder and stays as it is; only
  // files directly in `from` are moved over.
  for (auto& issue : review.issues)
    for (auto& frame : issue.frames)
      if (frame.starts_with(from_ref) && frame.find('/', from_ref.size()) == std::string::npos)
        frame = to_ref + frame.substr(from_ref.size());
  return {};
}

}  // namespace

// The gate for a review: the run must own the current plan, and that plan must have both a script
// and a fill file. Ownership is tested first, so an outdated run gets plan_not_current even if its
// plan is also in the old format.
Result<void> reviewable(const zo_editor::project::Editor& store, std::string_view project_id,
                        std::string_view run_id) {
  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  const PlanRecord* plan = zo_contracts::creative::current_plan(project.plans);
  if (!plan || plan->run_id != run_id) return std::unexpected(not_current());
  if (!plan->script_path || !plan->fill_path)
    return std::unexpected(ToolError("plan_legacy", "这是旧格式的方案，不能自审"));
  return {};
}

// Reading capture times is skipped unless the script is a travel story or has a style, because
// review_timeline uses them only for the travel order and the style's day coverage. The empty
// result then means "unknown", not an error.
Result<CaptureTimes> capture_times(const zo_media::FfmpegBackend& backend, const Project& project, const DataRoot& data,
                                   const zo_contracts::creative::CreativeScript& script) {
  if (script.story_kind != zo_contracts::creative::StoryKind::travel && !script.style) return CaptureTimes{};
  const auto catalog = zo_search::catalog::build_catalog(project, data);
  std::vector<zo_contracts::MediaAsset> assets;
  for (const auto& asset : project.assets)
    if (std::any_of(catalog.assets.begin(), catalog.assets.end(),
                    [&](const auto& entry) { return entry.asset_id == asset.id; }))
      assets.push_back(asset);
  CaptureTimes times;
  for (const auto& [id, entry] : ZO_TRY(backend.captures(data, project.id, assets)))
    if (entry.wall_clock) times.emplace(id, *entry.wall_clock);
  return times;
}

Result<PlanDetails> review_plan(const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& backend,
                                std::string_view project_id, std::string_view run_id,
                                const std::vector<ReviewLayer>& layers, const zo_observability::RunLog* log) {
  ZO_TRY(reviewable(store, project_id, run_id));
  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  const PlanRecord* found = zo_contracts::creative::current_plan(project.plans);
  // The project was loaded again after reviewable looked at it, so the same conditions are tested
  // on this copy before the paths are dereferenced.
  if (!found || found->run_id != run_id || !found->script_path || !found->fill_path)
    return std::unexpected(not_current());
  const PlanRecord plan = *found;
  const DataRoot data = ZO_TRY(DataRoot::open(store.root()));
  const auto script = ZO_TRY(plans::read_script(data, project_id, *plan.script_path));
  const auto fill = ZO_TRY(plans::read_fill(data, project_id, *plan.fill_path));
  const CaptureTimes capture = ZO_TRY(capture_times(backend, project, data, script));

  const auto service = reviewer();
  const auto target = plan.brief.target_duration_us;
  // Points into the local `plan`, which must stay alive for the rules call; null means the brief
  // has no music.
  const zo_contracts::bgm::BriefBgm* music = plan.brief.bgm ? &*plan.brief.bgm : nullptr;
  PlanReview review = ZO_TRY(service->rules(project, data, target, ScriptAndFill{script, fill}, capture, music));

  const fs::path folder = ZO_TRY(plans::plan_folder(data, project_id, run_id));
  const fs::path frames_folder = folder / "review-frames";
  std::optional<PlanReview> earlier = earlier_review(data, project_id, plan);

  // The frame checks fill a staged folder; the stored review keeps citing the old frames until the
  // new one is written.
  std::optional<review_frames::StagedFrames> staged;
  const bool model = asks(layers, ReviewLayer::model);
  // Asking for the model layer also runs the frame checks, because the model call needs their cuts
  // and the staged images.
  if (model || asks(layers, ReviewLayer::frames)) {
    staged.emplace(ZO_TRY(review_frames::StagedFrames::make(frames_folder)));
    const auto cuts = ZO_TRY(review_frames::check_frames(project, data, backend, staged->path(), review, log));
    // Suggestions copy issue ids and follow issue order, so they are rebuilt after normalize has
    // settled the list, and before the model receives the review.
    zo_review::normalize(review);
    review.suggestions = suggestions(review, project.timeline.clips, ScriptAndFill{script, fill});
    if (model)
      ZO_TRY(service->model(store.root(), project, data, script, fill, target, cuts, staged->path(), review, log));
  }

  // Carrying over needs all three: the model was not asked now, it ran last time, and both reviews
  // have the same timeline fingerprint. After an edit to the timeline the old model findings are
  // dropped.
  if (!model && earlier && zo_review::ran(*earlier, ReviewLayer::model) &&
      earlier->timeline_fingerprint == review.timeline_fingerprint)
    review_model::carry_over(*earlier, review);
  earlier.reset();

  if (staged) {
    // References must name the staged folder before pruning compares that folder with the review,
    // and rebase must adjust the review before it is written.
    ZO_TRY(repoint_frames(data, frames_folder, staged->path(), review));
    ZO_TRY(review_frames::prune_frames(data, project_id, staged->path(), review));
    ZO_TRY(staged->rebase(data, review));
  } else {
    ZO_TRY(review_frames::prune_frames(data, project_id, frames_folder, review));
  }
  review.reviewed_at_ms = zo_basics::now_ms();

  // Written under the project lock and only while the plan is still listed: a plan deleted while
  // its review ran gets no new folder, review or frames.
  const fs::path review_file = folder / "review.json";
  const std::string reference = ZO_TRY(data.artifact_reference(review_file));
  auto stored = zo_editor::project::update_project(store, project_id, [&](Project& p) -> Result<void> {
    auto it = std::find_if(p.plans.begin(), p.plans.end(), [&](const PlanRecord& r) { return r.run_id == run_id; });
    if (it == p.plans.end()) return std::unexpected(ToolError("plan_not_found", "方案不存在"));
    ZO_TRY(plans::write_review(review_file, review));
    if (staged) ZO_TRY(staged->commit());
    // Set last, so a failed write or commit returns before the plan record is touched.
    it->review_path = reference;
    return {};
  });
  if (!stored) {
    if (stored.error().code == "plan_not_found") {
      // The staged frames are released first because fs::remove deletes only an empty folder; one
      // that still holds files stays, and the error is ignored.
      staged.reset();
      std::error_code ignored;
      fs::remove(folder, ignored);  // only when the run's staging made it anew
    }
    return std::unexpected(std::move(stored).error());
  }
  return plans::load_plan(store, project_id, run_id);
}

}  // namespace zo_workflows::review
