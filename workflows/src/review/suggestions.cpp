/*
 * Turns review findings into short advice texts for the user. Each finding kind maps to a fixed
 * tip, which is joined with the finding's own detail and, where a clip is known, a label saying
 * where that clip sits. The label prefers the clip's place in the plan and falls back to its place
 * on the timeline.
 */
#include "zo_workflows/review/suggestions.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "zo_contracts/text.hpp"
#include "zo_creative_tools/fill_read.hpp"

namespace zo_workflows::review {

using zo_contracts::Clip;
using zo_contracts::creative::PlanReview;
using zo_contracts::creative::ReviewKind;
using zo_contracts::creative::ReviewSuggestion;

namespace {

// The fixed advice per finding kind; empty for kinds that get no suggestion.
std::string_view advice(ReviewKind kind) {
  switch (kind) {
    case ReviewKind::overlaps_quality_issue: return "请换成同一镜头位的备选，或避开这段区间。";
    case ReviewKind::duplicate_source: return "请换一个不同的素材。";
    case ReviewKind::duration_off_target: return "请增减镜头或调整镜头长度，让成片接近目标时长。";
    case ReviewKind::source_changed: return "请换成同一镜头位的备选，或另选素材。";
    case ReviewKind::beat_unfilled: return "请换一种拍法，或去掉这一段。";
    case ReviewKind::chronology_reversed: return "请按拍摄时间重新排序；若是有意倒叙就保留。";
    case ReviewKind::shot_length: return "请调整这个镜头的长度。";
    case ReviewKind::day_coverage_low: return "请多用一些其他拍摄日的镜头。";
    case ReviewKind::people_share_low: return "请多选一些有人的镜头。";
    case ReviewKind::asset_overuse: return "请换掉一部分重复用到的镜头，多用别的素材。";
    case ReviewKind::cut_jump: return "请把其中一个换成不同景别或角度的镜头。";
    case ReviewKind::shot_too_short: return "请加长这个镜头，或换成更长的片段。";
    case ReviewKind::opening_weak: return "请把开头换成交代环境的镜头（远景或建立镜头）。";
    case ReviewKind::ending_weak: return "请把结尾换成收束的镜头（安静或有情绪的画面）。";
    case ReviewKind::subject_repeat: return "请把其中一两个换成不同主体的镜头。";
    case ReviewKind::cut_frame_bad: return "请换掉这个镜头，或把入点、出点挪开这一小段。";
    case ReviewKind::cut_brightness_jump: return "请把其中一个换成明暗、色调更接近的镜头，或调整顺序。";
    case ReviewKind::axis_flip: return "请换掉其中一个，或调整顺序，让运动方向保持一致。";
    // Kinds not listed, such as cue_miss, end here, and suggestions() skips them.
    default: return {};
  }
}

// The detail without surrounding white space and without trailing "。".
std::string_view bare_detail(std::string_view detail) {
  std::string_view d = zo_contracts::text::trim_white_space(detail);
  // The callers add their own "。" after the detail, so one already there would be doubled. The
  // mark takes several bytes in UTF-8, hence the removal by string size.
  constexpr std::string_view kStop = "。";
  while (d.ends_with(kStop)) d.remove_suffix(kStop.size());
  return d;
}

}  // namespace

// Returns nothing if the clip is not on the timeline. Without a plan, or if the clip's beat is no
// longer in the script, the label uses the timeline position instead.
std::optional<std::string> clip_label(std::span<const Clip> clips, std::string_view clip_id,
                                      std::optional<ScriptAndFill> plan) {
  const auto found = std::find_if(clips.begin(), clips.end(), [&](const Clip& c) { return c.id == clip_id; });
  if (found == clips.end()) return std::nullopt;
  const Clip& clip = *found;
  if (plan && clip.plan_ref) {
    const auto& beats = plan->script.beats;
    const auto beat = std::find_if(beats.begin(), beats.end(), [&](const auto& b) { return b.id == clip.plan_ref->beat_id; });
    if (beat != beats.end()) {
      const std::size_t b = static_cast<std::size_t>(beat - beats.begin()) + 1;
      std::size_t slot = 0;
      for (const auto& entry : plan->fill.beats) {
        // Slots are counted among the entries of this beat only. For a clip in the script's second
        // beat whose candidate is in that beat's third entry, the label is "第 2 段 · 镜头 3".
        if (entry.beat_id != beat->id) continue;
        ++slot;
        if (zo_creative_tools::BeatFillExt::candidate(entry, clip.plan_ref->candidate_id))
          return fmt::format("第 {} 段 · 镜头 {}", b, slot);
      }
      // The beat exists but none of its entries holds the candidate, so only the beat is named.
      return fmt::format("第 {} 段", b);
    }
  }
  const std::size_t a = static_cast<std::size_t>(found - clips.begin()) + 1;
  // A negative start is shown as 0:00; a start of 75'400'000 µs gives 75 whole seconds and reads
  // 1:15.
  const std::int64_t seconds = std::max<std::int64_t>(clip.timeline_start_us, 0) / 1'000'000;
  return fmt::format("时间线第 {} 个镜头（{}:{:02} 处）", a, seconds / 60, seconds % 60);
}

std::vector<ReviewSuggestion> suggestions(const PlanReview& review, std::span<const Clip> clips,
                                          std::optional<ScriptAndFill> plan) {
  std::vector<ReviewSuggestion> out;
  for (const auto& issue : review.issues) {
    const std::string_view tip = advice(issue.kind);
    // Skipped before any text is built, so these findings take no suggestion number.
    if (tip.empty()) continue;
    const std::string_view detail = bare_detail(issue.detail);
    std::optional<std::string> label;
    if (issue.clip_id) label = clip_label(clips, *issue.clip_id, plan);
    std::string text;
    if (!label)
      text = fmt::format("{}。{}", detail, tip);
    else if (issue.kind == ReviewKind::overlaps_quality_issue)
      text = fmt::format("{}的区间{}。{}", *label, detail, tip);
    else
      text = fmt::format("{}：{}。{}", *label, detail, tip);
    // Findings that give the same text share one suggestion, which keeps the issue, beat and clip
    // of the first. The id is counted from the kept entries, so numbering has no gaps.
    if (std::any_of(out.begin(), out.end(), [&](const ReviewSuggestion& s) { return s.text == text; })) continue;
    ReviewSuggestion s;
    s.id = fmt::format("s{}", out.size() + 1);
    s.issue_ids = {issue.id};
    s.text = std::move(text);
    s.beat_id = issue.beat_id;
    if (issue.clip_id) s.clip_ids = {*issue.clip_id};
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zo_workflows::review
