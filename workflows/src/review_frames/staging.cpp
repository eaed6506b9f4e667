/*
 * Collects new frames in a hidden folder beside the final one and swaps it in by rename on commit.
 * Until then the old folder is untouched, and an object destroyed without a commit deletes its
 * staged folder. rebase points a review's frame references at the final place.
 */
#include "zo_workflows/review_frames/staging.hpp"

#include <system_error>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/ids.hpp"

namespace zo_workflows::review_frames {

namespace fs = std::filesystem;
using zo_contracts::Result;

StagedFrames::StagedFrames(fs::path folder, fs::path staged) : folder_(std::move(folder)), staged_(std::move(staged)) {}

StagedFrames::StagedFrames(StagedFrames&& other) noexcept
    : folder_(std::move(other.folder_)), staged_(std::move(other.staged_)), done_(other.done_) {
  // The moved-from object must not delete the folder that now belongs to this one.
  other.done_ = true;
}

StagedFrames::~StagedFrames() {
  if (done_) return;
  std::error_code ignored;
  fs::remove_all(staged_, ignored);
}

Result<StagedFrames> StagedFrames::make(const fs::path& folder) {
  // A sibling of the final folder, so commit can rename it; the new id keeps two stagings apart.
  fs::path staged = folder.parent_path() / ("." + folder.filename().string() + "." + zo_basics::new_id());
  ZO_TRY(zo_basics::create_folders(staged));
  return StagedFrames(folder, std::move(staged));
}

Result<void> StagedFrames::rebase(const DataRoot& root, zo_contracts::creative::PlanReview& review) const {
  const fs::path staged_ref = fs::path(ZO_TRY(root.reference(staged_)));
  const fs::path folder_ref = fs::path(ZO_TRY(root.reference(folder_)));
  for (auto& issue : review.issues) {
    std::vector<std::string> kept;
    for (const auto& reference : issue.frames) {
      const fs::path ref(reference);
      // References into the staged folder are rewritten to the final one. Those into the old final
      // folder are dropped, as commit replaces its content, and others stay.
      if (zo_basics::path_starts_with(ref, staged_ref)) {
        kept.push_back(ZO_TRY(root.artifact_reference(folder_ / ref.lexically_relative(staged_ref))));
      } else if (!zo_basics::path_starts_with(ref, folder_ref)) {
        kept.push_back(reference);
      }
    }
    issue.frames = std::move(kept);
  }
  return {};
}

Result<void> StagedFrames::commit() {
  std::error_code ec;
  const bool staged_exists = fs::exists(staged_, ec);
  // The old folder goes aside first, so a failed swap can put it back.
  const fs::path aside = folder_.parent_path() / ("." + folder_.filename().string() + ".old." + zo_basics::new_id());
  const bool had_folder = fs::exists(folder_, ec);
  if (had_folder) {
    fs::rename(folder_, aside, ec);
    if (ec) return std::unexpected(zo_contracts::io_error(ec));
  }
  // Without a staged folder the commit just removes the old one.
  if (staged_exists) {
    fs::rename(staged_, folder_, ec);
    if (ec) {
      std::error_code ignored;
      if (had_folder) fs::rename(aside, folder_, ignored);
      return std::unexpected(zo_contracts::io_error(ec));
    }
  }
  // Set before the clean-up and the sync: the new folder is in place, so a failing sync reports an
  // error but leaves the swap standing.
  done_ = true;
  std::error_code ignored;
  if (had_folder) fs::remove_all(aside, ignored);
  // The swap outlives a power cut before the review that names these frames is recorded.
  if (had_folder || staged_exists) ZO_TRY(zo_basics::sync_folder(folder_.parent_path()));
  return {};
}

}  // namespace zo_workflows::review_frames
