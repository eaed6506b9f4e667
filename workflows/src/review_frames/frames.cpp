/*
 * Takes a few still frames on each side of the timeline's cuts, measures their brightness and
 * warmth, and turns what stands out into review issues. check_frames drives the pass: edge_times
 * picks the source times, grab_all fills the files on worker threads, frame_stats and judge_cut
 * reduce them to findings, and make_issue words these. The job list is the shared state: workers
 * write each job's result slot, and source_done reads it once all of them have ended. prune_frames
 * is a separate, later step, run when the review holds the issues whose frames should stay on
 * disk.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "review_frames/image.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_media/files.hpp"
#include "zo_workflows/review_frames/frames.hpp"

namespace zo_workflows::review_frames {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::creative::PlanReview;
using zo_contracts::creative::ReviewIssue;
using zo_contracts::creative::ReviewKind;
using zo_contracts::creative::ReviewLayer;
using zo_contracts::creative::ReviewSeverity;
using zo_contracts::creative::ReviewSource;

namespace {

// Distances from the cut in microseconds, 50 ms and 200 ms, so a side normally yields two frames.
constexpr std::int64_t kNearEdgeUs = 50'000;
constexpr std::int64_t kFarEdgeUs = 200'000;

// One cut with both assets found: the clips on either side and the jobs of each side.
struct PlannedCut {
  std::size_t cut = 0;  // n: clips n−1 and n
  CutFrames frames;
};

std::string side_text(Side side) { return side == Side::before ? "前一个镜头的结尾" : "后一个镜头的开头"; }

// judge_cut reports a jump only with at least one flag set, so parts is not empty here; with both
// set, the two phrases share one issue.
std::string jump_text(const Jump& j) {
  std::vector<std::string> parts;
  if (j.brightness)
    parts.push_back(fmt::format("明暗差很大（前 {:.0f}，后 {:.0f}，满分 255）", j.mean_before, j.mean_after));
  if (j.tone) {
    // Warmth is mean red minus mean blue, so a negative value reads as cold and zero as warm.
    const auto tone = [](double w) { return w < 0 ? "偏冷" : "偏暖"; };
    parts.push_back(fmt::format("色调差很大（前{}，后{}）", tone(j.warmth_before), tone(j.warmth_after)));
  }
  return fmt::format("切点前后{}", fmt::join(parts, "，"));
}

// The issue of one finding at cut n; `before` is clip n−1, `after` clip n.
ReviewIssue make_issue(const CutFinding& finding, const zo_contracts::Clip& before, const zo_contracts::Clip& after,
                       const std::vector<std::string>& frames) {
  ReviewIssue issue;
  issue.source = ReviewSource::frames;
  // The cut lies where the later clip starts, so this time holds even when the finding is about
  // the earlier clip.
  issue.at_us = after.timeline_start_us;
  issue.frames = frames;
  // A jump belongs to both clips and is filed under the later one; only a finding on the before
  // side moves the issue to the earlier clip.
  const zo_contracts::Clip* clip = &after;
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Jump>) {
          issue.kind = ReviewKind::cut_brightness_jump;
          issue.severity = ReviewSeverity::hint;
          issue.detail = jump_text(f);
        } else {
          issue.kind = ReviewKind::cut_frame_bad;
          if (f.side == Side::before) clip = &before;
          if constexpr (std::is_same_v<F, Black>) {
            issue.severity = ReviewSeverity::problem;
            issue.detail = fmt::format("切点处{}的画面几乎全黑", side_text(f.side));
          } else if constexpr (std::is_same_v<F, White>) {
            issue.severity = ReviewSeverity::warn;
            issue.detail = fmt::format("切点处{}的画面几乎全白（过曝）", side_text(f.side));
          } else {
            // This branch takes whatever alternative is left, now Dark; a new finding type with a
            // side would land here and be worded as too dark.
            issue.severity = ReviewSeverity::hint;
            issue.detail = fmt::format("切点处{}的画面很暗（欠曝）", side_text(f.side));
          }
        }
      },
      finding);
  issue.clip_id = clip->id;
  if (clip->plan_ref) issue.beat_id = clip->plan_ref->beat_id;
  return issue;
}

// Runs every job on up to kMaxGrabWorkers threads (those that can be started; with none, on this
// one); an exception of a worker is raised again after all are joined.
void grab_all(std::vector<Job>& jobs, const zo_contracts::Project& project, const zo_media::FfmpegBackend& backend) {
  const std::size_t workers = std::min(jobs.size(), kMaxGrabWorkers);
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  {
    std::vector<std::jthread> threads;
    auto grab = [&] {
      try {
        // fetch_add gives each index to one worker only, so jobs need no lock as long as the
        // vector is not resized while threads run.
        for (std::size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1)) {
          Job& job = jobs[i];
          const auto& asset = project.assets[job.asset];
          // A source gone or changed since its import, or while its frame was taken, shows no
          // frame of the asset.
          const zo_media::files::LocalMediaLocator locator;
          if (!locator.locate(asset)) {
            job.result->set(JobState::failed);
            continue;
          }
          auto taken = zo_contracts::after_reading(
              locator, asset, [&] { return backend.frame_at(asset, job.time_us, kFrameWidth, job.path); });
          // A failed grab is recorded on its own job and the worker goes on; only an exception
          // ends a worker early.
          job.result->set(taken ? JobState::done : JobState::failed);
        }
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        // The first exception wins and later ones are dropped. The other workers still drain the
        // list.
        if (!failure) failure = std::current_exception();
      }
    };
    try {
      // If reserve or the start of the first thread throws, the list is empty and the handler runs
      // the jobs on this thread.
      threads.reserve(workers);
      for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(grab);
    } catch (const std::exception&) {
      // Fewer threads: those started take the rest.
      if (threads.empty()) grab();
    }
  }
  // The block above has joined the threads on leaving, so failure can be read here without the
  // mutex.
  if (failure) std::rethrow_exception(failure);
}

// The stats of every frame in order; none at the first that cannot be measured.
std::optional<std::vector<FrameStats>> measure(const std::vector<fs::path>& paths) {
  std::vector<FrameStats> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto stats = frame_stats(p);
    // One unreadable frame discards the whole side, so a cut is never judged on part of its
    // frames.
    if (!stats) return std::nullopt;
    out.push_back(*stats);
  }
  return out;
}

// Linear search; with duplicate ids the first asset wins.
std::optional<std::size_t> asset_index(const zo_contracts::Project& project, const std::string& asset_id) {
  for (std::size_t i = 0; i < project.assets.size(); ++i)
    if (project.assets[i].id == asset_id) return i;
  return std::nullopt;
}

}  // namespace

// Gives the source times for one side of a cut: the start of the clip when head is set, otherwise
// its end. A clip from 0 to 1,000,000 gives 50,000 and 200,000 at the head, and 800,000 and
// 950,000 at the tail. One from 0 to 100,000 gives 50,000 and 99,999 at the head, and 0 and 50,000
// at the tail.
std::vector<std::int64_t> edge_times(const zo_contracts::Clip& clip, bool image, bool head) {
  if (image) return {0};
  const std::int64_t in = clip.source_in_us;
  const std::int64_t out = clip.source_out_us;
  std::int64_t out_less_one = 0;
  // The out point is exclusive, so the last usable time is one less. Taking at least the in point
  // covers a clip of no length and keeps the bounds of std::clamp below in order, which it
  // requires.
  const std::int64_t last = __builtin_sub_overflow(out, 1, &out_less_one) ? in : std::max(in, out_less_one);
  std::vector<std::int64_t> times;
  const auto push = [&](std::int64_t t) {
    // Limits can push both times to the same value; a 30,000 long clip gives 29,999 twice at its
    // head, and one frame is enough then.
    if (times.empty() || times.back() != t) times.push_back(t);
  };
  if (head) {
    for (std::int64_t d : {kNearEdgeUs, kFarEdgeUs}) {
      std::int64_t t = 0;
      push(__builtin_add_overflow(in, d, &t) ? in : std::min(t, last));
    }
  } else {
    for (std::int64_t d : {kFarEdgeUs, kNearEdgeUs}) {
      std::int64_t t = 0;
      push(__builtin_sub_overflow(out, d, &t) ? in : std::clamp(t, in, last));
    }
  }
  return times;
}

// One pass over the pixels sums luma and red minus blue, and counts very dark and very bright
// pixels; dividing by the pixel count gives means and shares from 0 to 1.
Result<FrameStats> frame_stats(const fs::path& path) {
  auto image = read_rgb(path);
  if (!image) return std::unexpected(ToolError("media_error", "无法读取抽帧图片").with_details(image.error()));
  const std::size_t count = std::size_t{image->width} * image->height;
  // Must come before the loop, which reads three bytes per pixel, and before the division by the
  // count.
  if (count == 0 || image->pixels.size() < count * 3) return std::unexpected(ToolError("media_error", "抽帧图片是空的"));
  double luma_sum = 0, warmth_sum = 0;
  std::size_t dark = 0, bright = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double r = image->pixels[i * 3], g = image->pixels[i * 3 + 1], b = image->pixels[i * 3 + 2];
    // The weights add up to 1, so luma stays within 0 to 255. Pure red, 255/0/0, gives about 76
    // and adds 255 to the warmth sum.
    const double luma = 0.299 * r + 0.587 * g + 0.114 * b;
    luma_sum += luma;
    warmth_sum += r - b;
    if (luma < 20) ++dark;
    if (luma > 235) ++bright;
  }
  const double n = static_cast<double>(count);
  return FrameStats{luma_sum / n, static_cast<double>(dark) / n, static_cast<double>(bright) / n, warmth_sum / n};
}

// Each side yields at most one finding, and a jump is looked for only when neither side has one,
// so a black frame is not reported a second time as a brightness jump.
std::vector<CutFinding> judge_cut(const std::vector<FrameStats>& before, const std::vector<FrameStats>& after) {
  // Also keeps average below from dividing by zero.
  if (before.empty() || after.empty()) return {};
  // flag_frames: the first rule that holds for some frame of the side.
  const auto flag = [](const std::vector<FrameStats>& frames, Side side) -> std::optional<CutFinding> {
    const auto any = [&](auto pred) { return std::any_of(frames.begin(), frames.end(), pred); };
    // Must be tested before Dark, since a mean under 8 is also under 25. A frame with mean 5 but
    // only 90% dark pixels fails this rule and ends up as Dark.
    if (any([](const FrameStats& s) { return s.mean < 8 && s.dark >= 0.95; })) return Black{side};
    if (any([](const FrameStats& s) { return s.mean > 240 && s.bright >= 0.90; })) return White{side};
    if (any([](const FrameStats& s) { return s.mean < 25; })) return Dark{side};
    return std::nullopt;
  };
  std::vector<CutFinding> findings;
  if (auto f = flag(before, Side::before)) findings.push_back(*f);
  if (auto f = flag(after, Side::after)) findings.push_back(*f);
  if (!findings.empty()) return findings;

  const auto average = [](const std::vector<FrameStats>& frames, double FrameStats::*field) {
    double sum = 0;
    for (const auto& s : frames) sum += s.*field;
    return sum / static_cast<double>(frames.size());
  };
  Jump jump;
  jump.mean_before = average(before, &FrameStats::mean);
  jump.mean_after = average(after, &FrameStats::mean);
  jump.warmth_before = average(before, &FrameStats::warmth);
  jump.warmth_after = average(after, &FrameStats::warmth);
  // Means of 150 and 60 differ by 90 and count as a jump; 150 and 80 do not. For tone, warmth 40
  // against -25 differs by 65 and counts.
  jump.brightness = std::fabs(jump.mean_before - jump.mean_after) >= 80;
  jump.tone = std::fabs(jump.warmth_before - jump.warmth_after) >= 60;
  if (jump.brightness || jump.tone) findings.push_back(jump);
  return findings;
}

// The first job with this path decides; an unknown path or an empty result slot counts as not
// done.
bool source_done(const std::vector<Job>& jobs, const fs::path& path) {
  for (const auto& job : jobs)
    if (job.path == path) return job.result && job.result->get() == JobState::done;
  return false;
}

// Returns the cuts whose two assets were found, judged or not. The review is changed only at the
// end, past the last step that can fail, so an error leaves it as it was.
Result<std::vector<CutFrames>> check_frames(const zo_contracts::Project& project, const DataRoot& root,
                                            const zo_media::FfmpegBackend& backend, const fs::path& folder,
                                            PlanReview& review, const zo_observability::RunLog* log) {
  std::error_code ec;
  // File names repeat from run to run, so the folder is emptied first; otherwise an old frame
  // could pass for a new one.
  if (fs::exists(folder, ec)) {
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(zo_contracts::io_error(ec));
  }
  ZO_TRY(zo_basics::create_folders(folder));

  const auto& clips = project.timeline.clips;
  // The subtraction is unsigned and would wrap to a huge count for an empty timeline.
  const std::size_t cuts = clips.size() < 2 ? 0 : clips.size() - 1;
  const auto cuts32 = static_cast<std::uint32_t>(std::min<std::size_t>(cuts, UINT32_MAX));
  if (log) {
    ZO_TRY(log->declare_step("frames", "检查切点画面", cuts32));
    ZO_TRY(log->step_active("frames", std::nullopt, std::nullopt));
  }

  // One slot per cut: none when an asset of its two clips is missing.
  std::vector<std::optional<CutFrames>> planned(cuts);
  std::vector<Job> jobs;
  for (std::size_t n = 1; n <= cuts; ++n) {
    const auto& out_clip = clips[n - 1];
    const auto& in_clip = clips[n];
    const auto out_asset = asset_index(project, out_clip.asset_id);
    const auto in_asset = asset_index(project, in_clip.asset_id);
    // The slot stays empty, and the second loop reports this cut as a failed unit.
    if (!out_asset || !in_asset) continue;
    CutFrames frames;
    frames.cut = n;
    const auto add = [&](const zo_contracts::Clip& clip, std::size_t asset, bool head, char letter,
                         std::vector<fs::path>& side) {
      const bool image = project.assets[asset].info.kind == zo_contracts::MediaKind::image;
      std::size_t j = 0;
      for (std::int64_t t : edge_times(clip, image, head)) {
        // The two frames before cut 3 become cut-003-a1.jpg and cut-003-a2.jpg, those after it
        // cut-003-b1.jpg and cut-003-b2.jpg.
        fs::path path = folder / fmt::format("cut-{:03}-{}{}.jpg", n, letter, ++j);
        // The copy for the side has to be made before the path is moved into the job.
        side.push_back(path);
        jobs.push_back(Job{std::move(path), asset, t});
      }
    };
    add(out_clip, *out_asset, false, 'a', frames.before);
    add(in_clip, *in_asset, true, 'b', frames.after);
    planned[n - 1] = std::move(frames);
  }

  // Returns only when the jobs have been worked through, so the loop below sees final states.
  grab_all(jobs, project, backend);

  std::vector<CutFrames> result;
  std::vector<ReviewIssue> issues;
  std::uint32_t checked = 0;
  for (std::size_t n = 1; n <= cuts; ++n) {
    auto& entry = planned[n - 1];
    if (!entry) {
      if (log) ZO_TRY(log->step_unit_done("frames", false));
      continue;
    }
    const auto done = [&](const fs::path& p) { return source_done(jobs, p); };
    // A single frame that was not taken leaves the cut unjudged.
    if (std::all_of(entry->before.begin(), entry->before.end(), done) &&
        std::all_of(entry->after.begin(), entry->after.end(), done)) {
      auto before = measure(entry->before);
      auto after = before ? measure(entry->after) : std::nullopt;
      if (before && after) {
        entry->judged = true;
        ++checked;
        const auto findings = judge_cut(*before, *after);
        if (!findings.empty()) {
          // All issues of one cut share these references, before side first.
          std::vector<std::string> refs;
          for (const auto* side : {&entry->before, &entry->after})
            for (const auto& p : *side) refs.push_back(ZO_TRY(root.artifact_reference(p)));
          for (const auto& f : findings) issues.push_back(make_issue(f, clips[n - 1], clips[n], refs));
        }
      }
    }
    if (log) ZO_TRY(log->step_unit_done("frames", entry->judged));
    result.push_back(std::move(*entry));
  }

  // Replaces the findings of an earlier frame check; issues from other sources stay.
  std::erase_if(review.issues, [](const ReviewIssue& i) { return i.source == ReviewSource::frames; });
  review.issues.insert(review.issues.end(), issues.begin(), issues.end());
  std::erase(review.layers, ReviewLayer::frames);
  // The layer counts as run only if at least one cut was judged; the erase above prevents a second
  // entry.
  if (checked > 0) review.layers.push_back(ReviewLayer::frames);
  review.frame_check = zo_contracts::creative::FrameCheckInfo{cuts32, checked};
  return result;
}

Result<void> prune_frames(const DataRoot& root, std::string_view project_id, const fs::path& folder,
                          PlanReview& review) {
  std::set<fs::path> kept;
  for (auto& issue : review.issues) {
    // The predicate does two things: it drops references that do not resolve to a regular file,
    // and collects the paths of those that stay.
    std::erase_if(issue.frames, [&](const std::string& reference) {
      auto resolved = root.project_file(project_id, reference);
      if (!resolved) return true;
      std::error_code ec;
      if (!fs::is_regular_file(*resolved, ec)) return true;
      // Normalized in the same way as the folder entries below, since the two are compared as
      // plain path text.
      kept.insert(resolved->lexically_normal());
      return false;
    });
  }
  std::error_code ec;
  if (!fs::exists(folder, ec)) return {};
  std::vector<fs::path> entries;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  // On an error increment turns the iterator into the end, so the loop stops and ec is checked
  // after it. Deleting waits until the listing is complete.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  for (const auto& entry : entries) {
    if (kept.contains(entry.lexically_normal())) continue;
    std::error_code ignored;
    // Best effort: an entry that cannot be deleted stays, and so does the folder.
    fs::remove_all(entry, ignored);
  }
  std::error_code ignored;
  fs::remove(folder, ignored);  // only once empty
  return {};
}

}  // namespace zo_workflows::review_frames
