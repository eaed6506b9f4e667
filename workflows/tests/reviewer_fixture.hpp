#pragma once
// A reviewer installed in the process-wide slot for one test, emptied again when it goes. Its rule
// layer is the local one unless `rules` is set, its model layer fails unless `model` is set; both
// count their calls.

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "zo_workflows/review/reviewer.hpp"

namespace zo_workflows_test {

class FakeReviewer final : public zo_workflows::review::Reviewer {
 public:
  using Rules = std::function<zo_contracts::Result<zo_contracts::creative::PlanReview>(const zo_contracts::Project&)>;
  using Model = std::function<zo_contracts::Result<void>(zo_contracts::creative::PlanReview&)>;

  Rules rules_answer;
  Model model_answer;
  mutable std::atomic<int> rule_calls = 0;
  mutable std::atomic<int> model_calls = 0;

  zo_contracts::Result<zo_contracts::creative::PlanReview> rules(
      const zo_contracts::Project& project, const zo_workflows::DataRoot& data,
      std::optional<std::int64_t> target_duration_us, std::optional<zo_workflows::review::ScriptAndFill> plan,
      const zo_workflows::review::CaptureTimes& capture, const zo_contracts::bgm::BriefBgm* music) const override {
    ++rule_calls;
    if (rules_answer) return rules_answer(project);
    return zo_workflows::review::LocalReviewer().rules(project, data, target_duration_us, plan, capture, music);
  }
  zo_contracts::Result<void> model(const std::filesystem::path&, const zo_contracts::Project&,
                                   const zo_workflows::DataRoot&, const zo_contracts::creative::CreativeScript&,
                                   const zo_contracts::creative::ScriptFill&, std::optional<std::int64_t>,
                                   const std::vector<zo_workflows::review_frames::CutFrames>&,
                                   const std::filesystem::path&, zo_contracts::creative::PlanReview& review,
                                   const zo_observability::RunLog*) const override {
    ++model_calls;
    if (model_answer) return model_answer(review);
    return std::unexpected(zo_contracts::ToolError("model_failed", "审片模型出错"));
  }
};

// Installs a reviewer for the scope; the slot is empty again afterwards.
class ScopedReviewer {
 public:
  explicit ScopedReviewer(std::shared_ptr<zo_workflows::review::Reviewer> reviewer) {
    zo_workflows::review::use_reviewer(std::move(reviewer));
  }
  ~ScopedReviewer() { zo_workflows::review::use_reviewer(nullptr); }
  ScopedReviewer(const ScopedReviewer&) = delete;
  ScopedReviewer& operator=(const ScopedReviewer&) = delete;
};

}  // namespace zo_workflows_test
