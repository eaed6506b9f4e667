#pragma once
// The frame layer of a plan review: small frames grabbed just before and just after every cut of the
// timeline, measured for brightness and colour, and judged for black, white or very dark frames and
// hard jumps in brightness or tone. The frame files stay in the plan's "review-frames" folder for
// the contact sheets of the model review; `prune_frames` removes the ones no issue cites.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "zo_contracts/clip.hpp"
#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::review_frames {

// Width the frames are grabbed at, at most.
inline constexpr std::uint32_t kFrameWidth = 320;
// Frame grabs at once, at most.
inline constexpr std::size_t kMaxGrabWorkers = 4;

enum class JobState { not_run, done, failed };

// The outcome of one grab, written by a worker and read after the join.
class JobResult {
 public:
  void set(JobState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  JobState get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  JobState state_ = JobState::not_run;
};

// One frame to grab: `asset` indexes the project's asset list, `time_us` is the source time.
struct Job {
  std::filesystem::path path;
  std::size_t asset = 0;
  std::int64_t time_us = 0;
  std::unique_ptr<JobResult> result = std::make_unique<JobResult>();
};

// The frames around cut n (from 1), which lies between timeline clips n−1 and n: `before` at the end
// of the outgoing clip, `after` at the start of the incoming one, each in time order. `judged` when
// both sides were grabbed and measured.
struct CutFrames {
  std::vector<std::filesystem::path> before;
  std::vector<std::filesystem::path> after;
  std::uint64_t cut = 0;
  bool judged = false;

  friend bool operator==(const CutFrames&, const CutFrames&) = default;
};

// Measurements of one frame over all its pixels: mean luma (0.299 R + 0.587 G + 0.114 B, 0 to 255),
// shares of pixels with luma below 20 and above 235, and the mean of R − B.
struct FrameStats {
  double mean = 0;
  double dark = 0;
  double bright = 0;
  double warmth = 0;

  friend bool operator==(const FrameStats&, const FrameStats&) = default;
};

enum class Side { before, after };

struct Black {
  Side side = Side::before;
  friend bool operator==(const Black&, const Black&) = default;
};
struct White {
  Side side = Side::before;
  friend bool operator==(const White&, const White&) = default;
};
struct Dark {
  Side side = Side::before;
  friend bool operator==(const Dark&, const Dark&) = default;
};
// A hard change across the cut, with the averages of each side.
struct Jump {
  bool brightness = false;
  bool tone = false;
  double mean_before = 0;
  double mean_after = 0;
  double warmth_before = 0;
  double warmth_after = 0;
  friend bool operator==(const Jump&, const Jump&) = default;
};
using CutFinding = std::variant<Black, White, Dark, Jump>;

// Grabs and judges the frames at every cut of the project's timeline into `folder` (emptied first),
// replaces the review's frame issues, its "frames" layer and its `frame_check`, and returns one
// entry per cut whose two clips have assets, in cut order. `log` (may be null) gets the step "frames".
// On failure the review is left unchanged.
zo_contracts::Result<std::vector<CutFrames>> check_frames(const zo_contracts::Project& project, const DataRoot& root,
                                                          const zo_media::FfmpegBackend& backend,
                                                          const std::filesystem::path& folder,
                                                          zo_contracts::creative::PlanReview& review,
                                                          const zo_observability::RunLog* log);

// The source times to grab at the head (start) or the tail (end) of a clip: one or two, in order;
// a photo gives the single time 0.
std::vector<std::int64_t> edge_times(const zo_contracts::Clip& clip, bool image, bool head);

// Measures a picture file: media_error "无法读取抽帧图片" (decoder text as details) or
// "抽帧图片是空的".
zo_contracts::Result<FrameStats> frame_stats(const std::filesystem::path& path);

// The flags of each side (black, white, dark: at most one a side), else a single jump, else none.
std::vector<CutFinding> judge_cut(const std::vector<FrameStats>& before, const std::vector<FrameStats>& after);

// Whether the job for `path` (compared component by component) ended done.
bool source_done(const std::vector<Job>& jobs, const std::filesystem::path& path);

// Keeps in every issue only the frame references that name an existing file in project
// `project_id`'s own folder (zo_basics::project_file), then deletes from `folder` every entry no
// kept reference names, and the folder itself once empty. io_error only for a folder that exists
// but cannot be listed.
zo_contracts::Result<void> prune_frames(const DataRoot& root, std::string_view project_id,
                                        const std::filesystem::path& folder,
                                        zo_contracts::creative::PlanReview& review);

}  // namespace zo_workflows::review_frames
