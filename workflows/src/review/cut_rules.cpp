/*
 * Checks a sequence of clips against fixed editing rules and returns the findings as review
 * issues. Each clip is first matched to the catalog window that describes its footage, and most
 * rules then compare those descriptions between neighbours. The issues come out grouped by rule:
 * short shots, then cuts, then opening and ending, then repeated subjects, so they are not sorted
 * by time. A clip without a window is left out of the rules that need a description, but its
 * length is still checked.
 */
#include "zo_workflows/review/cut_rules.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"
#include "zo_editor/plan.hpp"

namespace zo_workflows::review {

using zo_contracts::Clip;
using zo_contracts::creative::CatalogWindow;
using zo_contracts::creative::PlanCatalog;
using zo_contracts::creative::ReviewIssue;
using zo_contracts::creative::ReviewKind;
using zo_contracts::creative::ReviewSeverity;
using zo_contracts::creative::ReviewSource;
using zo_contracts::visual::CameraAngle;
using zo_contracts::visual::MotionDirection;
using zo_contracts::visual::ShotFunction;
using zo_contracts::visual::ShotSize;
using zo_contracts::visual::Subject;

namespace {

constexpr std::int64_t kTooShortUs = 800'000;
// How far the source times at a cut may lie apart, in either direction, for both clips to count as
// one take.
constexpr std::int64_t kSameTakeGapUs = 1'000'000;

// Fills the parts common to all rule findings. Only a jump cut is a warning, the other kinds are
// hints; a clip without a plan reference gets no beat id.
ReviewIssue cut_issue(ReviewKind kind, const Clip& clip, std::string detail) {
  ReviewIssue issue;
  issue.kind = kind;
  issue.clip_id = clip.id;
  if (clip.plan_ref) issue.beat_id = clip.plan_ref->beat_id;
  issue.detail = std::move(detail);
  issue.severity = kind == ReviewKind::cut_jump ? ReviewSeverity::warn : ReviewSeverity::hint;
  issue.source = ReviewSource::rule;
  issue.at_us = clip.timeline_start_us;
  return issue;
}

// True only for exact opposites, so none and unknown never match and a still or undescribed
// subject raises no direction issue.
bool reversed(MotionDirection a, MotionDirection b) {
  using enum MotionDirection;
  return (a == left && b == right) || (a == right && b == left) || (a == toward && b == away) ||
         (a == away && b == toward) || (a == up && b == down) || (a == down && b == up);
}

// The trimmed subject text of a window; empty without a window.
std::string_view subject_text(const CatalogWindow* w) {
  return w ? zo_contracts::text::trim_white_space(w->scene.subject_detail) : std::string_view{};
}

}  // namespace

std::string_view shot_size_label(ShotSize size) {
  switch (size) {
    case ShotSize::extreme_wide: return "大远景";
    case ShotSize::wide: return "远景";
    case ShotSize::full: return "全景";
    case ShotSize::medium: return "中景";
    case ShotSize::medium_close: return "中近景";
    case ShotSize::close_up: return "特写";
    case ShotSize::extreme_close_up: return "大特写";
    case ShotSize::unknown: break;
  }
  return {};
}

std::string_view subject_label(Subject subject) {
  switch (subject) {
    case Subject::person: return "人物";
    case Subject::crowd: return "人群";
    case Subject::landscape: return "风景";
    case Subject::architecture: return "建筑";
    case Subject::food: return "食物";
    case Subject::animal: return "动物";
    case Subject::vehicle: return "交通工具";
    case Subject::object: return "物品";
    case Subject::text_sign: return "文字标牌";
    case Subject::detail: return "细节";
    case Subject::unknown: break;
  }
  return {};
}

// Only functions that the opening and ending rules complain about have a label. A further function
// added to those rules needs one here too, or the message will have a gap.
std::string_view shot_function_label(ShotFunction function) {
  switch (function) {
    case ShotFunction::insert: return "插入";
    case ShotFunction::transition: return "过渡";
    case ShotFunction::closing: return "收束";
    case ShotFunction::establishing:
    case ShotFunction::main:
    case ShotFunction::unknown: break;
  }
  return {};
}

std::string_view motion_label(MotionDirection direction) {
  switch (direction) {
    case MotionDirection::left: return "向左";
    case MotionDirection::right: return "向右";
    case MotionDirection::toward: return "朝向镜头";
    case MotionDirection::away: return "远离镜头";
    case MotionDirection::up: return "向上";
    case MotionDirection::down: return "向下";
    case MotionDirection::none:
    case MotionDirection::unknown: break;
  }
  return {};
}

const CatalogWindow* clip_window(const Clip& clip, const PlanCatalog& catalog) {
  const zo_contracts::creative::CatalogAsset* asset = nullptr;
  for (const auto& a : catalog.assets)
    if (a.asset_id == clip.asset_id) {
      asset = &a;
      break;
    }
  if (!asset || asset->windows.empty()) return nullptr;
  // A sole window is taken without looking at the range, so it describes the clip even if the two
  // do not overlap.
  if (asset->windows.size() == 1) return &asset->windows.front();
  const CatalogWindow* best = nullptr;
  std::int64_t best_overlap = 0;
  for (const auto& w : asset->windows) {
    const std::int64_t overlap = zo_contracts::saturating_sub(std::min(w.range.end_us, clip.source_out_us),
                                                              std::max(w.range.start_us, clip.source_in_us));
    // With equal overlaps the later window wins. A clip using 2 s to 6 s against windows 0 s to 4
    // s and 4 s to 9 s overlaps each by 2 s, and the second is returned. Windows that only touch
    // the clip do not count.
    if (overlap > 0 && overlap >= best_overlap) {
      best = &w;
      best_overlap = overlap;
    }
  }
  return best;
}

std::vector<ReviewIssue> cut_rules(std::span<const Clip> clips, const PlanCatalog& catalog) {
  std::vector<ReviewIssue> issues;
  std::vector<const CatalogWindow*> windows;
  windows.reserve(clips.size());
  // One entry per clip, null included, so windows[i] belongs to clips[i] in all the loops below.
  for (const Clip& c : clips) windows.push_back(clip_window(c, catalog));

  for (const Clip& c : clips) {
    const std::int64_t length = zo_editor::plan::clip_duration(c);
    // Lengths of zero or less are not reported by this rule. The limit itself passes: 790,000 us
    // is flagged, 800,000 us is not.
    if (length >= 1 && length < kTooShortUs)
      issues.push_back(cut_issue(ReviewKind::shot_too_short, c,
                                  fmt::format("这个镜头只有 {:.1f} 秒，太短，看不清", static_cast<double>(length) / 1e6)));
  }

  for (std::size_t i = 1; i < clips.size(); ++i) {
    const CatalogWindow* pw = windows[i - 1];
    const CatalogWindow* cw = windows[i];
    if (!pw || !cw) continue;
    const Clip& prev = clips[i - 1];
    const Clip& cur = clips[i];
    const auto& p = pw->scene;
    const auto& c = cw->scene;
    // Negative when the current clip starts before the point in the source where the previous one
    // ended. For one asset, an end at 5.0 s and a start at 5.6 s give 0.6 s, the same take; a
    // start at 6.5 s gives 1.5 s and is not.
    const std::int64_t gap = zo_contracts::saturating_sub(cur.source_in_us, prev.source_out_us);
    const bool same_take = prev.asset_id == cur.asset_id && gap >= -kSameTakeGapUs && gap <= kSameTakeGapUs;
    // An unknown angle counts as a match, so only two known and different angles excuse a cut
    // between like shots.
    const bool angles_match = p.camera_angle == CameraAngle::unknown || c.camera_angle == CameraAngle::unknown ||
                              p.camera_angle == c.camera_angle;
    // Unknown size or subject never makes a jump cut, as two unknowns say nothing about likeness.
    // A continued take is exempt because its sameness is expected.
    if (p.shot_size != ShotSize::unknown && p.shot_size == c.shot_size && p.subject != Subject::unknown &&
        p.subject == c.subject && angles_match && !same_take)
      issues.push_back(cut_issue(ReviewKind::cut_jump, cur,
                                  fmt::format("和前一个镜头景别（{}）、主体（{}）都一样，切过去像跳切",
                                              shot_size_label(c.shot_size), subject_label(c.subject))));
    // Independent of the test above, so one cut can yield both issues.
    if (reversed(p.subject_motion.direction, c.subject_motion.direction))
      issues.push_back(cut_issue(ReviewKind::axis_flip, cur,
                                  fmt::format("前一个镜头主体{}，这个镜头主体{}，运动方向在切点处反过来了",
                                              motion_label(p.subject_motion.direction),
                                              motion_label(c.subject_motion.direction))));
  }

  if (clips.size() >= 2) {
    if (const CatalogWindow* first = windows.front()) {
      const ShotFunction f = first->scene.shot_function;
      if (f == ShotFunction::insert || f == ShotFunction::transition || f == ShotFunction::closing)
        issues.push_back(cut_issue(ReviewKind::opening_weak, clips.front(),
                                    fmt::format("开头第一个镜头是{}类镜头，不像开场（没有交代环境或主体）",
                                                shot_function_label(f))));
    }
    if (const CatalogWindow* last = windows.back()) {
      const ShotFunction f = last->scene.shot_function;
      // Unlike at the opening, a closing shot is welcome here and is not reported.
      if (f == ShotFunction::insert || f == ShotFunction::transition)
        issues.push_back(cut_issue(ReviewKind::ending_weak, clips.back(),
                                    fmt::format("最后一个镜头是{}类镜头，没有收束的感觉", shot_function_label(f))));
    }
  }

  // Walks the clips in runs of equal subject text, ignoring case. A clip without text belongs to
  // no run and ends the one before it.
  for (std::size_t i = 0; i < clips.size();) {
    const std::string_view text = subject_text(windows[i]);
    if (text.empty()) {
      ++i;
      continue;
    }
    const std::string key = zo_contracts::text::lower(text);
    std::size_t end = i + 1;
    while (end < clips.size()) {
      const std::string_view next = subject_text(windows[end]);
      if (next.empty() || zo_contracts::text::lower(next) != key) break;
      ++end;
    }
    const std::size_t run = end - i;
    // Each run gives one issue, placed on its third clip, where the repetition becomes too much.
    // Five like clips in a row give a single issue on the third with the count 5.
    if (run >= 3)
      issues.push_back(cut_issue(ReviewKind::subject_repeat, clips[i + 2],
                                  fmt::format("连续 {} 个镜头都是「{}」", run, text)));
    // Continues after the whole run, so its later clips are not counted again as a run of their
    // own.
    i = end;
  }
  return issues;
}

}  // namespace zo_workflows::review
