#pragma once
// The trims' part of a run's progress bar, shared by the output frames each clip renders; the
// export and the hand-off trim through it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "zo_contracts/progress.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/timeline.hpp"
#include "zo_render/timing.hpp"

namespace zo_editor {

// The trims move the run from `from` over `span`, clip i from the frames before it to the frames
// up to its end. The run hears the frames every clip has done over the frames of all, counted in
// whole frames, so clips trimmed at once move it together and it never passes what the finished
// clips give, nor the end of the span.
class TrimProgress {
 public:
  TrimProgress(zo_contracts::ProgressSink run, const std::vector<zo_contracts::Clip>& clips,
               const zo_contracts::RenderProfile& output, double from, double span)
      : run_(std::move(run)), from_(from), span_(span), done_(clips.size(), 0) {
    // Validated before the trims start: every clip renders at least one frame.
    for (const auto& clip : clips) {
      const auto frames = zo_render::timing::clip_frames(clip, output);
      frames_.push_back(frames ? std::max<std::int64_t>(*frames, 1) : 1);
      starts_.push_back(total_);
      total_ += frames_.back();
    }
  }
  TrimProgress(const TrimProgress&) = delete;

  // Where clip i's share starts, and its "trim" event stands.
  double start(std::size_t i) const { return at(starts_[i]); }

  // The sink of clip i; used only while this lives.
  zo_contracts::ProgressSink clip(std::size_t i) {
    return zo_contracts::ProgressSink([this, i](double share) { heard(i, share); });
  }

 private:
  double at(std::int64_t frames) const {
    return from_ + span_ * static_cast<double>(frames) / static_cast<double>(std::max<std::int64_t>(total_, 1));
  }

  void heard(std::size_t i, double share) {
    if (!(share > 0.0)) return;
    // A share within a millionth of a frame of a whole one counts it done.
    const double frames = std::floor(std::min(share, 1.0) * static_cast<double>(frames_[i]) + 1e-6);
    const std::int64_t done = std::clamp<std::int64_t>(static_cast<std::int64_t>(frames), 0, frames_[i]);
    std::int64_t all = 0;
    {
      std::lock_guard lock(mutex_);
      if (done <= done_[i]) return;
      done_all_ += done - done_[i];
      done_[i] = done;
      all = done_all_;
    }
    run_(at(all));
  }

  zo_contracts::ProgressSink run_;
  double from_;
  double span_;
  std::vector<std::int64_t> frames_;  // each clip's output frames
  std::vector<std::int64_t> starts_;  // the frames before each clip
  std::int64_t total_ = 0;
  std::mutex mutex_;
  std::vector<std::int64_t> done_;
  std::int64_t done_all_ = 0;
};

}  // namespace zo_editor
