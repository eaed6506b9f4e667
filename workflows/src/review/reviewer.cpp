/*
 * Gives callers the reviewer in use: one that was installed, or else a local one. The local
 * reviewer holds no logic of its own and hands the rule checks to review_timeline and the model
 * check to model_review.
 */
#include "zo_workflows/review/reviewer.hpp"

#include "zo_workflows/backend.hpp"
#include "zo_workflows/review/timeline.hpp"
#include "zo_workflows/review_frames/frames.hpp"
#include "zo_workflows/review_model/model_review.hpp"

namespace zo_workflows::review {
namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::creative::PlanReview;

namespace {

// The slot is a function-local static, created on first use and then shared by use_reviewer and
// reviewer.
backend::ServiceSlot<Reviewer>& reviewer_slot() {
  static backend::ServiceSlot<Reviewer> slot;
  return slot;
}

}  // namespace

Result<PlanReview> LocalReviewer::rules(const zo_contracts::Project& project, const DataRoot& data,
                                        std::optional<std::int64_t> target_duration_us,
                                        std::optional<ScriptAndFill> plan, const CaptureTimes& capture,
                                        const zo_contracts::bgm::BriefBgm* music) const {
  return review_timeline(project, data, target_duration_us, plan, capture, music);
}

// The findings go into the caller's review object, passed by reference; the return value tells
// only success or failure.
Result<void> LocalReviewer::model(const fs::path& root, const zo_contracts::Project& project, const DataRoot& data,
                                  const zo_contracts::creative::CreativeScript& script,
                                  const zo_contracts::creative::ScriptFill& fill,
                                  std::optional<std::int64_t> target_duration_us,
                                  const std::vector<review_frames::CutFrames>& cuts, const fs::path& frames_folder,
                                  PlanReview& review, const zo_observability::RunLog* log) const {
  return review_model::model_review(root, project, data, script, fill, target_duration_us, cuts, frames_folder,
                                    review, log);
}

void use_reviewer(std::shared_ptr<Reviewer> next) { reviewer_slot().put(std::move(next)); }

// The fallback is made afresh on each call and is not put into the slot, so a reviewer installed
// later takes effect at the next call.
std::shared_ptr<Reviewer> reviewer() {
  if (auto installed = reviewer_slot().get()) return installed;
  return std::make_shared<LocalReviewer>();
}

}  // namespace zo_workflows::review
