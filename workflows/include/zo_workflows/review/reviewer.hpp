#pragma once
// The review service behind every plan review: its rule layer and its model layer. One process-wide
// slot holds the installed reviewer (the cloud one in cloud mode); an empty slot means the local one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "zo_contracts/bgm/brief.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_workflows/plans.hpp"
#include "zo_workflows/review/inputs.hpp"

namespace zo_workflows::review_frames {
struct CutFrames;
}

namespace zo_workflows::review {

// Shared between threads: every operation may be called from any thread at the same time.
class Reviewer {
 public:
  virtual ~Reviewer() = default;
  // The rule review of the project's current timeline.
  virtual zo_contracts::Result<zo_contracts::creative::PlanReview> rules(
      const zo_contracts::Project& project, const DataRoot& data, std::optional<std::int64_t> target_duration_us,
      std::optional<ScriptAndFill> plan, const CaptureTimes& capture,
      const zo_contracts::bgm::BriefBgm* music) const = 0;
  // Adds the model layer to `review` in place.
  virtual zo_contracts::Result<void> model(const std::filesystem::path& root, const zo_contracts::Project& project,
                                           const DataRoot& data, const zo_contracts::creative::CreativeScript& script,
                                           const zo_contracts::creative::ScriptFill& fill,
                                           std::optional<std::int64_t> target_duration_us,
                                           const std::vector<review_frames::CutFrames>& cuts,
                                           const std::filesystem::path& frames_folder,
                                           zo_contracts::creative::PlanReview& review,
                                           const zo_observability::RunLog* log) const = 0;
};

// Reviews on this machine; holds no state.
class LocalReviewer final : public Reviewer {
 public:
  zo_contracts::Result<zo_contracts::creative::PlanReview> rules(
      const zo_contracts::Project& project, const DataRoot& data, std::optional<std::int64_t> target_duration_us,
      std::optional<ScriptAndFill> plan, const CaptureTimes& capture,
      const zo_contracts::bgm::BriefBgm* music) const override;
  zo_contracts::Result<void> model(const std::filesystem::path& root, const zo_contracts::Project& project,
                                   const DataRoot& data, const zo_contracts::creative::CreativeScript& script,
                                   const zo_contracts::creative::ScriptFill& fill,
                                   std::optional<std::int64_t> target_duration_us,
                                   const std::vector<review_frames::CutFrames>& cuts,
                                   const std::filesystem::path& frames_folder,
                                   zo_contracts::creative::PlanReview& review,
                                   const zo_observability::RunLog* log) const override;
};

// Installs the reviewer (null: back to local); the one held before is released.
void use_reviewer(std::shared_ptr<Reviewer> next);
// The installed reviewer, or a new LocalReviewer when none is installed.
std::shared_ptr<Reviewer> reviewer();

}  // namespace zo_workflows::review
