#pragma once
// A fresh folder for the frames of one review run, swapped in over the plan's "review-frames" only
// once the new "review.json" is written, so a run that fails half-way never leaves the stored review
// citing frames that are gone.
//
// Use: `StagedFrames::make(frames folder)`; hand `path()` to check_frames, the model layer and
// prune_frames; `rebase` the review's references just before writing "review.json"; `commit` after
// it is written. Dropped without `commit`, the staged folder is removed and the old one stays.

#include <filesystem>

#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::review_frames {

class StagedFrames {
 public:
  // A new empty sibling of `folder` (hidden, named with a fresh id); io_error when it cannot be made.
  static zo_contracts::Result<StagedFrames> make(const std::filesystem::path& folder);

  StagedFrames(StagedFrames&& other) noexcept;
  StagedFrames& operator=(StagedFrames&&) = delete;
  StagedFrames(const StagedFrames&) = delete;
  StagedFrames& operator=(const StagedFrames&) = delete;
  ~StagedFrames();

  const std::filesystem::path& path() const { return staged_; }
  const std::filesystem::path& folder() const { return folder_; }

  // References into the staged folder now cite the same file in the final folder; references into
  // the final folder are dropped, since commit replaces it. The references' own failures
  // (artifact_reference) pass through.
  zo_contracts::Result<void> rebase(const DataRoot& root, zo_contracts::creative::PlanReview& review) const;

  // The staged folder replaces the final one (a staged folder pruned away leaves none); io_error
  // when the swap fails, with the old folder put back where that is possible.
  zo_contracts::Result<void> commit();

 private:
  StagedFrames(std::filesystem::path folder, std::filesystem::path staged);

  std::filesystem::path folder_;
  std::filesystem::path staged_;
  bool done_ = false;
};

}  // namespace zo_workflows::review_frames
