/*
 * Checks a timeline against fixed rules and, where given, against the plan, its style and its
 * music, and returns the findings and metrics as one review. review_timeline gathers per-clip data
 * into a Review object, whose methods each append to shared lists of issues and metrics. Cut
 * findings join the same list before finish stamps severity, source and time on all of them.
 * Normalizing comes next and suggestions last, since they are built from the finished issues.
 */
#include "zo_workflows/review/timeline.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zo_bgm/brief_bgm_ext.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_creative_tools/fill_read.hpp"
#include "zo_editor/plan.hpp"
#include "zo_editor/timeline.hpp"
#include "zo_media/capture_time.hpp"
#include "zo_review/plan_review_ext.hpp"
#include "zo_search/catalog.hpp"
#include "zo_workflows/review/cut_rules.hpp"
#include "zo_workflows/review/suggestions.hpp"

namespace zo_workflows::review {

using zo_contracts::Clip;
using zo_contracts::MediaAsset;
using zo_contracts::creative::CatalogWindow;
using zo_contracts::creative::PlanCatalog;
using zo_contracts::creative::PlanReview;
using zo_contracts::creative::ReviewIssue;
using zo_contracts::creative::ReviewKind;
using zo_contracts::creative::ReviewMetric;
using zo_contracts::creative::ReviewSeverity;
using zo_contracts::creative::ReviewSource;
using zo_contracts::creative::StyleParams;

namespace {

// In seconds, like the capture times: clips may run up to half an hour backwards before the order
// counts as reversed.
constexpr std::int64_t kChronologySlackS = 1800;
constexpr std::int64_t kCueToleranceUs = 40'000;
constexpr std::int64_t kNoCueUs = 3'600'000'000;  // a deviation past this means there was no cue
// Added to the actual side of share comparisons, so that floating-point rounding cannot fail a
// share that sits exactly on its limit.
constexpr double kShareSlack = 1e-9;

std::string seconds(std::int64_t us) { return fmt::format("{:.1f} 秒", static_cast<double>(us) / 1e6); }
std::string percent(double share) { return fmt::format("{:.0f}", share * 100.0); }

// |a - b| without overflow, saturated.
std::int64_t distance(std::int64_t a, std::int64_t b) {
  // The difference of two 64-bit values can need 65 bits, so it is taken in 128 bits and only then
  // capped.
  const __int128 d = static_cast<__int128>(a) - b;
  const __int128 abs = d < 0 ? -d : d;
  return abs > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                        : static_cast<std::int64_t>(abs);
}

// A deviation in whole milliseconds, or the marker for "no cue at all".
std::string deviation_ms(std::int64_t d) { return d > kNoCueUs ? std::string("（没有卡点）") : fmt::format("{}", d / 1000); }

ReviewIssue issue(ReviewKind kind, std::string detail) {
  ReviewIssue i;
  i.kind = kind;
  i.detail = std::move(detail);
  return i;
}

// The beat is filled in only for clips that a plan placed. The time is left unset here; finish
// takes it from the clip.
ReviewIssue clip_issue(ReviewKind kind, const Clip& clip, std::string detail) {
  ReviewIssue i = issue(kind, std::move(detail));
  i.clip_id = clip.id;
  if (clip.plan_ref) i.beat_id = clip.plan_ref->beat_id;
  return i;
}

// Kinds not named here, including all style and music findings, are only hints.
ReviewSeverity severity_of(ReviewKind kind) {
  switch (kind) {
    case ReviewKind::overlaps_quality_issue:
    case ReviewKind::duplicate_source:
    case ReviewKind::beat_unfilled:
    case ReviewKind::cut_jump: return ReviewSeverity::warn;
    case ReviewKind::source_changed: return ReviewSeverity::problem;
    default: return ReviewSeverity::hint;
  }
}

const MediaAsset* find_asset(const zo_contracts::Project& project, std::string_view id) {
  for (const auto& a : project.assets)
    if (a.id == id) return &a;
  return nullptr;
}

std::optional<std::int64_t> capture_of(const CaptureTimes& capture, std::string_view asset_id) {
  const auto it = capture.find(asset_id);
  if (it == capture.end()) return std::nullopt;
  return it->second;
}

// Gives the date part alone, which serves as the key when days are counted; an asset with no known
// time belongs to no day.
std::optional<std::string> shooting_day(const CaptureTimes& capture, std::string_view asset_id) {
  const auto t = capture_of(capture, asset_id);
  if (!t) return std::nullopt;
  return zo_media::wall_clock_parts(*t).first;
}

std::string wall_clock_text(std::int64_t t) {
  auto [date, time] = zo_media::wall_clock_parts(t);
  return date + " " + time;
}

// "第 n 段" of the clip's plan beat, or the text for a clip that no plan made.
std::string beat_label(const Clip& clip, std::optional<ScriptAndFill> plan) {
  if (plan && clip.plan_ref) {
    const auto& beats = plan->script.beats;
    for (std::size_t i = 0; i < beats.size(); ++i)
      if (beats[i].id == clip.plan_ref->beat_id) return fmt::format("第 {} 段", i + 1);
  }
  return "不是方案生成的";
}

std::optional<std::string> plan_beat(const Clip& clip) {
  if (clip.plan_ref) return clip.plan_ref->beat_id;
  return std::nullopt;
}

// The working state of one review. It holds references and pointers, so the project, catalog and
// capture times must outlive it. `windows` and `lengths` run parallel to `clips` and must be
// filled before the style and music checks, which index them by clip position; a null window means
// the clip has no catalog data.
struct Review {
  const zo_contracts::Project& project;
  const DataRoot& root;
  const PlanCatalog& catalog;
  const CaptureTimes& capture;
  std::span<const Clip> clips;
  std::vector<const CatalogWindow*> windows;
  std::vector<std::int64_t> lengths;
  std::int64_t total = 0;
  std::vector<ReviewIssue> issues;
  std::vector<ReviewMetric> metrics;

  void metric(std::string label, std::string target, std::string actual, bool ok) {
    metrics.push_back({std::move(label), std::move(target), std::move(actual), ok});
  }

  void per_clip() {
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const Clip& clip = clips[i];
      const MediaAsset* asset = find_asset(project, clip.asset_id);
      // A clip whose asset is not in the project gets no findings from this method.
      if (!asset) continue;
      const auto visual = zo_search::catalog::load_visual(*asset, root, project.id);
      // Only a changed or missing source is reported; other reasons for having no visual data give
      // no finding here.
      if (!visual && visual.error() == zo_contracts::creative::LoadVisualError::source_changed)
        issues.push_back(clip_issue(ReviewKind::source_changed, clip, fmt::format("{} 的原片缺失或已变化", asset->name)));
      const bool still = asset->info.kind == zo_contracts::MediaKind::image;
      // An image has no source range that could overlap a bad stretch, so quality is checked for
      // other media only, and only hard issues count.
      if (!still) {
        for (const auto& q :
             zo_search::catalog::quality_issues(*asset, root, project.id, {clip.source_in_us, clip.source_out_us}))
          if (q.severity == zo_contracts::analysis::IssueSeverity::hard)
            issues.push_back(
                clip_issue(ReviewKind::overlaps_quality_issue, clip, fmt::format("与画质问题“{}”重叠", q.kind)));
      }
      // Compares with each earlier clip, so a third use of the same content gives two findings.
      // Ranges that merely touch are fine: 0 to 5 s and 5 to 8 s share nothing. A repeated image
      // always counts, whatever its range.
      for (std::size_t j = 0; j < i; ++j) {
        const Clip& earlier = clips[j];
        if (earlier.asset_id != clip.asset_id) continue;
        if (still || (earlier.source_in_us < clip.source_out_us && clip.source_in_us < earlier.source_out_us))
          issues.push_back(
              clip_issue(ReviewKind::duplicate_source, clip, fmt::format("重复使用了 {} 的同一源内容", asset->name)));
      }
    }
  }

  void length_against(std::optional<std::int64_t> target) {
    if (!target || *target <= 0) return;
    // The test is distance × 5 > target, which is a deviation above 20% in whole numbers. With a
    // 60 s target, 72 s passes (12 × 5 = 60) and 73 s is reported. The 128-bit product cannot
    // overflow. A missing or non-positive target is skipped above.
    if (static_cast<__int128>(distance(total, *target)) * 5 > *target)
      issues.push_back(issue(ReviewKind::duration_off_target,
                             fmt::format("成片 {:.1f} 秒，目标约 {:.1f} 秒（偏离超过 20%，仅提示）",
                                         static_cast<double>(total) / 1e6, static_cast<double>(*target) / 1e6)));
  }

  void unfilled_beats(const ScriptAndFill& plan) {
    const bool event = plan.script.story_kind == zo_contracts::creative::StoryKind::event;
    for (const auto& beat : plan.script.beats) {
      const auto* entry = zo_creative_tools::ScriptFillExt::beat(plan.fill, beat.id);
      // Only a beat that has a fill entry without a recommended candidate is reported; a beat with
      // no entry at all is passed over.
      if (!entry || zo_creative_tools::BeatFillExt::recommended_candidate(*entry)) continue;
      const std::string need = entry->gap ? entry->gap->need : std::string();
      ReviewIssue i = issue(ReviewKind::beat_unfilled,
                            event ? fmt::format("关键环节「{}」没有可用素材，未放上时间线：{}", beat.purpose, need)
                                  : fmt::format("「{}」没有可用素材，未放上时间线：{}", beat.purpose, need));
      i.beat_id = beat.id;
      issues.push_back(std::move(i));
    }
  }

  void chronology(const ScriptAndFill& plan) {
    // Order matters only for travel stories, and without any capture time there is nothing to
    // compare.
    if (plan.script.story_kind != zo_contracts::creative::StoryKind::travel || clips.empty() || capture.empty()) return;
    const Clip* prev = nullptr;
    std::int64_t t_prev = 0;
    for (const Clip& clip : clips) {
      const auto t = capture_of(capture, clip.asset_id);
      // Clips of unknown time are stepped over without touching `prev`, so the next dated clip is
      // compared with the last dated one.
      if (!t) continue;
      // If the clip before was shot at 14:00, one from 13:40 passes and one from 13:20 is
      // reported. Clips of the same beat may be in any order, and two clips without a plan beat
      // also compare as equal.
      if (prev && t_prev > zo_contracts::saturating_add(*t, kChronologySlackS) && plan_beat(*prev) != plan_beat(clip))
        issues.push_back(clip_issue(
            ReviewKind::chronology_reversed, clip,
            fmt::format("这个镜头（{}）拍摄于 {}，早于时间线上它前面的镜头（{}，拍摄于 {}）：行程顺序可能倒退，若是有意倒叙可忽略",
                        beat_label(clip, plan), wall_clock_text(*t), beat_label(*prev, plan), wall_clock_text(t_prev))));
      // Moves on even after a finding, so one step back is reported once: times of 15:00, 10:00
      // and 11:00 give a finding for the second clip only.
      prev = &clip;
      t_prev = *t;
    }
  }

  // The style's checks, in the order their metrics are shown; each runs on a timeline with clips.
  void style(const StyleParams& p) {
    using Check = void (Review::*)(const StyleParams&);
    static constexpr Check kStyleChecks[] = {
        &Review::mean_shot,         &Review::shot_range,   &Review::day_coverage, &Review::people_share,
        &Review::shot_size_changes, &Review::camera_moves, &Review::mood_light,   &Review::asset_uses,
    };
    // Needed for more than speed: mean_shot divides by the number of clips, and shot_range
    // dereferences the smallest and largest length.
    if (clips.empty()) return;
    for (Check check : kStyleChecks) (this->*check)(p);
  }

  void mean_shot(const StyleParams& p) {
    __int128 sum = 0;
    for (std::int64_t l : lengths) sum += l;
    const auto mean = static_cast<std::int64_t>(sum / static_cast<__int128>(clips.size()));
    // Passes within 40% of the target, both ends included: for a 3 s target, a mean from 1.8 s to
    // 4.2 s. This check yields a metric but no finding.
    metric("平均镜头", fmt::format("约 {}", seconds(p.shot_target_us)),
           fmt::format("{}（共 {} 个镜头）", seconds(mean), clips.size()),
           static_cast<__int128>(distance(mean, p.shot_target_us)) * 10 <= static_cast<__int128>(p.shot_target_us) * 4);
  }

  void shot_range(const StyleParams& p) {
    std::size_t outside = 0;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const std::int64_t l = lengths[i];
      // Both limits count as inside. Past this line the length is outside, so comparing it with
      // the minimum is enough to tell too long from too short.
      if (l >= p.shot_min_us && l <= p.shot_max_us) continue;
      ++outside;
      issues.push_back(clip_issue(ReviewKind::shot_length, clips[i],
                                  fmt::format("这个镜头 {}，{}（风格建议 {} 到 {}，不是硬性要求）", seconds(l),
                                              l >= p.shot_min_us ? "偏长" : "偏短", seconds(p.shot_min_us),
                                              seconds(p.shot_max_us))));
    }
    const auto [shortest, longest] = std::minmax_element(lengths.begin(), lengths.end());
    metric("镜头时长范围", fmt::format("{} 到 {}", seconds(p.shot_min_us), seconds(p.shot_max_us)),
           fmt::format("{} 到 {}，{} 个超出", seconds(*shortest), seconds(*longest), outside), outside == 0);
  }

  void day_coverage(const StyleParams& p) {
    // The base is every shooting day in the catalog, used or not. The sets hold each date once and
    // in sorted order, which is also the order in which missing days are listed.
    std::set<std::string> all_days, used_days;
    for (const auto& a : catalog.assets)
      if (auto d = shooting_day(capture, a.asset_id)) all_days.insert(std::move(*d));
    for (const Clip& c : clips)
      if (auto d = shooting_day(capture, c.asset_id)) used_days.insert(std::move(*d));
    // With no dated asset the share would divide by zero, so neither finding nor metric is given.
    if (all_days.empty()) return;
    // The slack is added once here, so the finding and the metric below always agree.
    const double coverage = static_cast<double>(used_days.size()) / static_cast<double>(all_days.size()) + kShareSlack;
    if (coverage < p.day_coverage_min) {
      std::string missing;
      for (const auto& d : all_days) {
        if (used_days.contains(d)) continue;
        if (!missing.empty()) missing += "、";
        missing += d;
      }
      issues.push_back(issue(ReviewKind::day_coverage_low, fmt::format("没有用到这些拍摄日：{}", missing)));
    }
    metric("拍摄日覆盖", fmt::format("建议不少于 {}%", percent(p.day_coverage_min)),
           fmt::format("{}/{} 天", used_days.size(), all_days.size()), coverage >= p.day_coverage_min);
  }

  void people_share(const StyleParams& p) {
    std::size_t n = 0, with_people = 0;
    for (const Clip& c : clips) {
      const auto a = std::find_if(catalog.assets.begin(), catalog.assets.end(),
                                  [&](const auto& x) { return x.asset_id == c.asset_id; });
      // Clips whose people presence is unknown leave both counts: of 8 clips with 2 unknown and 3
      // showing people, the share is 3/6, or 50%.
      if (a == catalog.assets.end() || a->presence == zo_contracts::visual::PeoplePresence::unknown) continue;
      ++n;
      if (a->presence != zo_contracts::visual::PeoplePresence::none) ++with_people;
    }
    if (n == 0) return;
    const double share = static_cast<double>(with_people) / static_cast<double>(n);
    if (share + kShareSlack < p.people_share_min)
      issues.push_back(issue(ReviewKind::people_share_low,
                             fmt::format("有人的镜头 {} 个，占 {}%，低于风格建议的 {}%：可以把部分风景镜头换成有人的候选",
                                         with_people, percent(share), percent(p.people_share_min))));
    metric("有人镜头占比", fmt::format("建议不少于 {}%", percent(p.people_share_min)),
           fmt::format("{}%（{}/{}）", percent(share), with_people, n), share + kShareSlack >= p.people_share_min);
  }

  void shot_size_changes(const StyleParams& p) {
    using zo_contracts::visual::ShotSize;
    if (!p.shot_size_change_min) return;
    std::size_t pairs = 0, changes = 0;
    for (std::size_t i = 1; i < clips.size(); ++i) {
      const ShotSize a = windows[i - 1] ? windows[i - 1]->scene.shot_size : ShotSize::unknown;
      const ShotSize b = windows[i] ? windows[i]->scene.shot_size : ShotSize::unknown;
      // A pair counts only if both shot sizes are known. With four clips and the third unknown,
      // just the first pair is left.
      if (a == ShotSize::unknown || b == ShotSize::unknown) continue;
      ++pairs;
      if (a != b) ++changes;
    }
    const double min = *p.shot_size_change_min;
    metric("相邻镜头景别变化", fmt::format("建议不少于 {}%", percent(min)),
           pairs == 0 ? std::string("景别未知（素材理解没有景别）")
                      : fmt::format("{}%（{}/{} 对相邻镜头）",
                                    percent(static_cast<double>(changes) / static_cast<double>(pairs)), changes, pairs),
           pairs == 0 || min * static_cast<double>(pairs) <= static_cast<double>(changes) + kShareSlack);
  }

  void camera_moves(const StyleParams& p) {
    if (!p.camera_moves_min) return;
    std::set<zo_contracts::visual::CameraMove> moves;
    for (const auto* w : windows)
      if (w && w->scene.camera != zo_contracts::visual::CameraMove::unknown) moves.insert(w->scene.camera);
    // Distinct known moves are counted, not clips. If none is known the metric reads as unknown
    // and passes.
    metric("运镜种类", fmt::format("建议不少于 {} 种", *p.camera_moves_min),
           moves.empty() ? std::string("运镜未知") : fmt::format("{} 种", moves.size()),
           moves.empty() || moves.size() >= *p.camera_moves_min);
  }

  void mood_light(const StyleParams& p) {
    using namespace zo_contracts::visual;
    if (!p.mood_light_share_min) return;
    std::size_t lit = 0, mood = 0;
    for (const auto* w : windows) {
      if (!w) continue;
      const LightFacts& l = w->scene.light;
      // One known light fact is enough to put the clip in the base. Quality matters only here;
      // direction and look alone decide whether it counts as mood light.
      if (l.direction == LightDirection::unknown && l.quality == LightQuality::unknown && l.look == LightLook::unknown)
        continue;
      ++lit;
      if (l.direction == LightDirection::back || l.look == LightLook::golden_hour || l.look == LightLook::blue_hour ||
          l.look == LightLook::silhouette)
        ++mood;
    }
    const double min = *p.mood_light_share_min;
    metric("氛围光镜头占比", fmt::format("建议不少于 {}%（逆光、黄金时刻、蓝调、剪影）", percent(min)),
           lit == 0 ? std::string("光线未知")
                    : fmt::format("{}%（{}/{}）", percent(static_cast<double>(mood) / static_cast<double>(lit)), mood, lit),
           lit == 0 || min * static_cast<double>(lit) <= static_cast<double>(mood) + kShareSlack);
  }

  void asset_uses(const StyleParams& p) {
    std::vector<std::pair<std::string, std::uint64_t>> uses;  // in order of first use
    for (const Clip& c : clips) {
      auto it = std::find_if(uses.begin(), uses.end(), [&](const auto& u) { return u.first == c.asset_id; });
      if (it == uses.end()) {
        uses.emplace_back(c.asset_id, 0);
        it = std::prev(uses.end());
      }
      ++it->second;
    }
    std::uint64_t max_uses = 0;
    for (const auto& [id, count] : uses) {
      max_uses = std::max(max_uses, count);
      if (count <= p.asset_uses_max) continue;
      const MediaAsset* asset = find_asset(project, id);
      // One finding per overused asset, placed on the first use beyond the limit: with a limit of
      // 2 and four uses, that is the third clip. The count is above the limit here, so the lookup
      // cannot return null.
      issues.push_back(clip_issue(ReviewKind::asset_overuse, *first_use_past(id, p.asset_uses_max),
                                  fmt::format("{} 用了 {} 次，风格建议最多 {} 次", asset ? asset->name : id, count,
                                              p.asset_uses_max)));
    }
    metric("同一素材使用次数", fmt::format("最多 {} 次", p.asset_uses_max),
           fmt::format("最多 {} 次，共用到 {} 份素材", max_uses, uses.size()), max_uses <= p.asset_uses_max);
  }

  // The clip that uses the asset once more than `max` allows.
  const Clip* first_use_past(const std::string& asset_id, std::uint32_t max) const {
    // Counted in 64 bits so that `max` + 1 does not wrap at the largest 32-bit limit.
    std::uint64_t seen = 0;
    for (const Clip& c : clips)
      if (c.asset_id == asset_id && ++seen == static_cast<std::uint64_t>(max) + 1) return &c;
    return nullptr;
  }

  void music(const zo_contracts::bgm::BriefBgm& bgm) {
    const std::int64_t range = zo_contracts::saturating_sub(bgm.out_us, bgm.in_us);
    metric("成片时长与音乐区间", seconds(range), seconds(total), distance(total, range) <= kCueToleranceUs);
    // If the plan was not laid on cues, only the total length is compared with the music range.
    if (!bgm.plan_on_cues) return;
    const std::vector<std::int64_t> cues = zo_bgm::usable(bgm, zo_bgm::kCueSpacingUs);
    std::size_t cuts = 0, on_cue = 0;
    std::int64_t worst = 0;
    // Stops before the last clip, whose end is the end of the film and not a cut. A single clip
    // therefore has no cuts, and both cue metrics pass with zeros.
    for (std::size_t i = 0; i + 1 < clips.size(); ++i) {
      ++cuts;
      const std::int64_t cut = zo_contracts::saturating_add(clips[i].timeline_start_us, lengths[i]);
      // Stays at the maximum when there are no usable cues. That value lies beyond kNoCueUs, so
      // deviation_ms prints the "no cue" text in its place.
      std::int64_t d = std::numeric_limits<std::int64_t>::max();
      for (std::int64_t cue : cues) d = std::min(d, distance(cue, cut));
      worst = std::max(worst, d);
      if (d <= kCueToleranceUs) {
        ++on_cue;
        continue;
      }
      // The miss is attached to the clip that ends at this cut, since its length decides where the
      // cut falls.
      issues.push_back(clip_issue(
          ReviewKind::cue_miss, clips[i],
          fmt::format("第 {} 个切点（{:.1f} 秒处）离最近的卡点差 {} 毫秒：这个镜头的素材不够长，没能贴到卡点上", cuts,
                      static_cast<double>(cut) / 1e6, deviation_ms(d))));
    }
    metric("切点落在卡点上", fmt::format("全部（±{} 毫秒）", kCueToleranceUs / 1000), fmt::format("{} / {}", on_cue, cuts),
           on_cue == cuts);
    metric("切点与卡点的最大偏差", fmt::format("≤ {} 毫秒", kCueToleranceUs / 1000),
           fmt::format("{} 毫秒", deviation_ms(worst)), worst <= kCueToleranceUs);
  }

  void finish() {
    for (auto& i : issues) {
      i.severity = severity_of(i.kind);
      i.source = ReviewSource::rule;
      // A time already set is kept, and findings about the whole timeline have no clip to take one
      // from.
      if (i.at_us || !i.clip_id) continue;
      for (const Clip& c : clips)
        if (c.id == *i.clip_id) {
          i.at_us = c.timeline_start_us;
          break;
        }
    }
  }
};

}  // namespace

PlanReview review_timeline(const zo_contracts::Project& project, const DataRoot& root,
                           std::optional<std::int64_t> target_duration_us, std::optional<ScriptAndFill> plan,
                           const CaptureTimes& capture, const zo_contracts::bgm::BriefBgm* music) {
  // Must outlive `r`, which refers to the catalog and keeps the window pointers looked up in it.
  const PlanCatalog catalog = zo_search::catalog::build_catalog(project, root);
  const auto& clips = project.timeline.clips;
  // Values are matched to fields by position, so a change in the field order of Review must be
  // repeated here.
  Review r{project, root, catalog, capture, clips, {}, {}, zo_editor::timeline::duration(project.timeline), {}, {}};
  for (const Clip& c : clips) {
    r.windows.push_back(clip_window(c, catalog));
    r.lengths.push_back(zo_editor::plan::clip_duration(c));
  }

  r.per_clip();
  r.length_against(target_duration_us);
  // Without a plan the beat, order and style checks are left out, and suggestions name clips by
  // timeline position.
  if (plan) {
    r.unfilled_beats(*plan);
    r.chronology(*plan);
    if (plan->script.style) r.style(plan->script.style->params);
  }
  if (music) r.music(*music);
  // Added before finish, so that cut findings get their severity, source and time in the same way
  // as the others.
  for (auto& i : cut_rules(clips, catalog)) r.issues.push_back(std::move(i));
  r.finish();

  PlanReview review;
  review.total_duration_us = r.total;
  review.issues = std::move(r.issues);
  review.metrics = std::move(r.metrics);
  review.layers = {zo_contracts::creative::ReviewLayer::rules};
  // Identifies the reviewed state of the timeline; review_plan compares it to decide whether older
  // model findings still apply.
  review.timeline_fingerprint = plans::timeline_fingerprint(project.timeline);
  zo_review::normalize(review);
  review.suggestions = suggestions(review, clips, plan);
  return review;
}

}  // namespace zo_workflows::review
