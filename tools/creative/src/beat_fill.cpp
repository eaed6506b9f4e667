/*
 * Checks the recommended shots of one beat in three separate passes: lengths in microseconds when
 * the cuts are not placed on music cues, whole cue steps when they are, and the scene groups the
 * shots come from. Each pass takes the recommended candidate of each slot, looks its asset up in
 * the catalog or the group index, and returns success or a single kInvalidFill refusal. The length
 * pass stops at its first problem; the other two gather their problems and report them together. A
 * pass also succeeds when the plan or story it compares with is absent, so success does not prove
 * that one exists.
 */
#include "zo_creative_tools/beat_fill.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "zo_bgm/brief_bgm_ext.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_creative_tools/fill.hpp"
#include "zo_creative_tools/fill_read.hpp"
#include "zo_creative_tools/script_ext.hpp"

namespace zo_creative_tools::CreativeScriptExt {

namespace cr = zo_contracts::creative;
using zo_contracts::saturating_add;
using zo_contracts::saturating_round;
using zo_contracts::saturating_sub;

namespace {

// Length counted for a photo whose candidate sets no image_duration_us.
constexpr std::int64_t kPhotoShotUs = 3'000'000;

// An asset id that is not in the catalog counts as a video, because asset_kind falls back to that.
bool is_photo(const cr::PlanCatalog& catalog, const cr::BeatCandidate& c) {
  return PlanCatalogExt::asset_kind(catalog, c.asset_id) == zo_contracts::MediaKind::image;
}

// The end of the candidate's window run, with the window's start; none when either is not in the
// catalog.
struct Run {
  std::int64_t start_us = 0;
  std::int64_t end_us = 0;
};
// The end may lie past the window's own range, since extended_end_us joins later windows that
// follow on without a gap or a hard cut. Both values are source times, not yet scaled by speed.
std::optional<Run> window_run(const cr::PlanCatalog& catalog, const cr::BeatCandidate& c) {
  const auto found = PlanCatalogExt::window(catalog, c.asset_id, c.window_id);
  if (!found) return std::nullopt;
  return Run{found->window->range.start_us, CatalogAssetExt::extended_end_us(*found->asset, c.window_id)};
}

// A length in µs scaled down by the candidate's speed, rounded.
std::int64_t at_speed(std::int64_t us, const cr::BeatCandidate& c) {
  // With a speed factor of 2, 6'000'000 µs of source become 3'000'000 µs on the timeline.
  return saturating_round<std::int64_t>(static_cast<double>(us) / speed_factor(c));
}

Check refuse_fill(std::string_view beat_id, std::string message) {
  return refuse(kInvalidFill, fmt::format("{}：{}", beat_id, message));
}

// The steps a shot may take: from the cut plan's own bounds, else from its shot lengths in whole
// steps of the cue grid; none when those leave no count.
struct StepRange {
  // Both ends are inclusive and count cue steps, not microseconds.
  std::int64_t lo = 0, hi = 0;
};
// `step` must be positive, as both bounds are divided by it; check_beat_steps makes sure of that
// before calling.
std::optional<StepRange> shot_step_range(const cr::CutPlan& plan, std::int64_t step) {
  if (plan.shot_min_steps && plan.shot_max_steps && *plan.shot_min_steps >= 1 &&
      *plan.shot_max_steps >= *plan.shot_min_steps)
    return StepRange{*plan.shot_min_steps, *plan.shot_max_steps};
  // The 0.05 forgives lengths that miss a whole step by a hair. With a step of 500'000, a minimum
  // of 1'020'000 is 2.04 steps and gives 2 rather than 3, and a maximum of 1'980'000 is 3.96 steps
  // and gives 4 rather than 3.
  const double s = static_cast<double>(step);
  StepRange range;
  range.lo = std::max<std::int64_t>(
      zo_contracts::saturating_cast<std::int64_t>(std::ceil(static_cast<double>(plan.shot_min_us) / s - 0.05)), 1);
  range.hi = zo_contracts::saturating_cast<std::int64_t>(std::floor(static_cast<double>(plan.shot_max_us) / s + 0.05));
  // No whole count may fit: bounds of 1.2 s and 1.4 s on a 1 s step give lo 2 and hi 1.
  if (range.hi < range.lo) return std::nullopt;
  return range;
}

// The steps the recommended shots wrote, by slot, with what their windows can hold.
struct SlotSteps {
  // Holds just the slots whose recommended shot wrote a nonzero count, so a size below the slot
  // count means that some are missing.
  std::vector<std::pair<std::uint32_t, std::int64_t>> recorded;  // (slot, steps)
  // Most steps each video slot's window run can carry. Photos get no entry, which later means no
  // limit to mention.
  std::map<std::uint32_t, std::int64_t> capacity;
  // Slots already reported as too long for their whole window run.
  std::set<std::uint32_t> over_capacity;
};

// Whether the video shot's `n` steps fit its window and its own interval.
void window_step_problems(const cr::PlanCatalog& catalog, const cr::BeatCandidate& c, std::uint32_t slot,
                          std::int64_t n, std::int64_t step, SlotSteps& steps, std::vector<std::string>& problems) {
  const auto run = window_run(catalog, c);
  // A window that is not in the catalog gives length 0 and therefore the minimum capacity of 1
  // step.
  const std::int64_t w = run ? at_speed(saturating_sub(run->end_us, run->start_us), c) : 0;
  // Uses the same 0.05 margin as the step range: 2'980'000 µs on a 500'000 step is 5.96 steps and
  // counts as 6.
  const std::int64_t cap = std::max<std::int64_t>(
      zo_contracts::saturating_cast<std::int64_t>(std::floor(static_cast<double>(w) / static_cast<double>(step) + 0.05)),
      1);
  steps.capacity[slot] = cap;
  // The product is formed in 128 bits and then clamped, so a huge step count cannot overflow.
  const std::int64_t needed = zo_contracts::saturating_int64(static_cast<__int128>(n) * step);
  if (n > cap) {
    steps.over_capacity.insert(slot);
    problems.push_back(fmt::format("镜头位 {} 写了 {} 步（约 {} 秒），它所在的窗口只有 {} 秒，最多撑 {} 步：换一个更长的窗口，"
                                   "或改成 {} 步",
                                   slot, n, seconds_text(needed), seconds_text(w), cap, cap));
  }
  // The chosen interval may fall short by up to half a second. Four steps of 500'000 need 2 s, so
  // 1.5 s passes and 1.4 s is reported. The advice multiplies by the speed again because the
  // interval is given in source time.
  const std::int64_t length = timeline_us(c);
  if (saturating_add(length, 500'000) < needed)
    problems.push_back(fmt::format("镜头位 {} 的区间只有 {} 秒，它写的 {} 步需要约 {} 秒：区间要取到 source_in_us 起 {} 秒以上",
                                   slot, seconds_text(length), n, seconds_text(needed),
                                   seconds_text(saturating_round<std::int64_t>(speed_factor(c) *
                                                                               static_cast<double>(needed)))));
  // Skipped when the whole run is already too short, since starting earlier could not help then.
  // Otherwise this measures what is left after source_in_us, with 0.3 s of slack; a start beyond
  // the run gives a negative rest, shown as 0.
  if (run && !steps.over_capacity.contains(slot)) {
    const std::int64_t left = at_speed(saturating_sub(run->end_us, c.source_in_us), c);
    if (saturating_add(left, 300'000) < needed)
      problems.push_back(fmt::format("镜头位 {} 从 {} 秒起取 {} 步（约 {} 秒），窗口从那里起只剩 {} 秒：把 source_in_us 提前，"
                                     "或少写几步",
                                     slot, seconds_text(c.source_in_us), n, seconds_text(needed),
                                     seconds_text(std::max<std::int64_t>(left, 0))));
  }
}

// The steps of every recommended shot, each checked against the range and its window.
SlotSteps read_slot_steps(std::span<const cr::BeatFill> slots, const cr::PlanCatalog& catalog, StepRange range,
                          std::int64_t step, std::vector<std::string>& problems) {
  SlotSteps steps;
  for (const auto& slot : slots) {
    const cr::BeatCandidate* c = BeatFillExt::recommended_candidate(slot);
    // A slot without a recommendation is passed over silently, but its absence from `recorded`
    // also switches off the sum check.
    if (c == nullptr) continue;
    if (!c->steps || *c->steps == 0) {
      problems.push_back(fmt::format("镜头位 {} 的推荐项没写 steps（它占几个卡点步长，正整数）", slot.slot));
      continue;
    }
    const std::int64_t n = *c->steps;
    // Recorded even when the count is out of range, so that the sum and median checks still see
    // what was written.
    steps.recorded.emplace_back(slot.slot, n);
    if (n < range.lo || n > range.hi)
      problems.push_back(
          fmt::format("镜头位 {} 写了 {} 步，cut_plan 里每个镜头是 {}–{} 步", slot.slot, n, range.lo, range.hi));
    // A still picture has no footage to run out of, so only the step range applies to photos.
    if (!is_photo(catalog, *c)) window_step_problems(catalog, *c, slot.slot, n, step, steps, problems);
  }
  return steps;
}

// When every shot wrote its steps and they do not add up to the beat's: what to add or take away.
std::optional<std::string> steps_sum_problem(const SlotSteps& steps, std::size_t slot_count, std::int64_t beat_steps,
                                             StepRange range) {
  // A sum over some of the slots would give wrong advice on how many steps to add, so one missing
  // count drops this check.
  if (steps.recorded.size() != slot_count) return std::nullopt;
  std::int64_t sum = 0;
  for (const auto& r : steps.recorded) sum = saturating_add(sum, r.second);
  if (sum == beat_steps) return std::nullopt;
  const auto [lo, hi] = range;
  // For a beat of 12 steps, shots of 3, 3 and 4 sum to 10, and the text asks for 2 more steps.
  const bool fewer = sum < beat_steps;
  std::string text = fmt::format(
      "这一段 {0} 步，{1} 个镜头位的 steps 加起来是 {2}，{3}了 {4} 步。镜头位数不限：每个镜头 {5}–{6} 步，"
      "镜头位数和各自几步由你按素材定，合计要正好是 {0}",
      beat_steps, slot_count, sum, fewer ? "少" : "多", std::llabs(sum - beat_steps), lo, hi);
  std::vector<std::string> items;
  if (fewer) {
    text += fmt::format("：可以再加镜头位（每个 {}–{} 步），共加 {} 步", lo, hi, beat_steps - sum);
    for (const auto& [s, n] : steps.recorded) {
      // Shots already at the upper bound cannot take more steps and are left out of the
      // suggestions.
      if (n >= hi) continue;
      // Naming the window's capacity beside the current count shows which shots can grow where
      // they are and which need a longer window.
      const auto cap = steps.capacity.find(s);
      items.push_back(cap == steps.capacity.end()
                          ? fmt::format("镜头位 {} 现在 {} 步", s, n)
                          : fmt::format("镜头位 {} 现在 {} 步（它的窗口最多撑 {} 步）", s, n, cap->second));
    }
    if (!items.empty())
      text += fmt::format("，或把已有镜头位加步：{}（窗口撑不了更多步的，要加步就得换成更长的窗口）", join(items));
  } else {
    text += fmt::format("：可以去掉镜头位，或把镜头位减步，共减 {} 步", sum - beat_steps);
    // Only shots above the lower bound can give up steps.
    for (const auto& [s, n] : steps.recorded)
      if (n > lo) items.push_back(fmt::format("镜头位 {} 现在 {} 步", s, n));
    if (!items.empty()) text += fmt::format("：{}", join(items));
  }
  return text;
}

// The first shot far longer than most of the beat's (more than twice the median steps).
std::optional<std::string> long_shot_problem(const SlotSteps& steps) {
  // With one or two shots there is no majority to stand out from.
  if (steps.recorded.size() <= 2) return std::nullopt;
  std::vector<std::int64_t> counts;
  for (const auto& r : steps.recorded) counts.push_back(r.second);
  std::ranges::sort(counts);
  // For an even number this is the upper of the two middle values. Counts 1, 1, 2, 5 give median 2
  // and limit 4, so the shot of 5 steps is reported.
  const std::int64_t median = counts[counts.size() / 2];
  const std::int64_t limit = std::max<std::int64_t>(saturating_add(median, median), 2);
  for (const auto& [s, n] : steps.recorded)
    if (n > limit)
      return fmt::format("镜头位 {} 写了 {} 步，这一段的镜头多数只有 {} 步，最长不要超过 {} 步：一堆短镜头里突然来一个很长的"
                         "会很突兀",
                         s, n, median, limit);
  return std::nullopt;
}

}  // namespace

// Returns success at once for cuts on cues, whose lengths check_beat_steps judges in steps.
Check check_beat_shots(const cr::CreativeScript& script, std::string_view beat_id, std::span<const cr::BeatFill> slots,
                       const cr::PlanCatalog& catalog, bool on_cues) {
  const cr::ScriptBeat* the_beat = beat(script, beat_id);
  if (the_beat == nullptr || !script.cut_plan || on_cues) return {};
  const cr::CutPlan& plan = *script.cut_plan;
  __int128 total = 0;
  for (const auto& slot : slots) {
    const cr::BeatCandidate* c = BeatFillExt::recommended_candidate(slot);
    if (c == nullptr) {
      // An unfilled slot counts as a shot of middle length, 2 s for bounds of 1 s and 3 s, so that
      // the total can still be compared with the target.
      total += zo_contracts::saturating_int64((static_cast<__int128>(plan.shot_min_us) + plan.shot_max_us) / 2);
      continue;
    }
    const std::int64_t b = is_photo(catalog, *c) ? c->image_duration_us.value_or(kPhotoShotUs) : timeline_us(*c);
    total += b;
    if (b < plan.shot_min_us) {
      const auto run = window_run(catalog, *c);
      // A shot below the minimum is let through when it is at least as long as its window's whole
      // run, because that window has nothing more to give.
      const bool whole_run = run && b >= saturating_sub(run->end_us, run->start_us);
      if (!whole_run)
        return refuse_fill(beat_id, fmt::format("镜头位 {} 的推荐项只有 {} 秒，短于 cut_plan 的最短 {} 秒：取更长的区间，"
                                                "或换一个够长的窗口",
                                                slot.slot, seconds_text(b), seconds_text(plan.shot_min_us)));
    }
    if (b > plan.shot_max_us)
      return refuse_fill(beat_id, fmt::format("镜头位 {} 的推荐项 {} 秒，长于 cut_plan 的最长 {} 秒：缩短区间", slot.slot,
                                              seconds_text(b), seconds_text(plan.shot_max_us)));
  }
  const std::int64_t sum = zo_contracts::saturating_int64(total);
  const std::int64_t target = the_beat->target_duration_us;
  // The total may differ by a tenth of the target or by one shortest shot, whichever is greater.
  // With a 1 s minimum, a 20 s beat allows 2 s and a 6 s beat allows 1 s.
  const std::int64_t tolerance = std::max(target / 10, plan.shot_min_us);
  const __int128 diff = total > target ? total - target : target - total;
  if (diff <= tolerance) return {};
  const bool longer = sum > target;
  return refuse_fill(beat_id,
                     fmt::format("各镜头位推荐项合计 {} 秒，这一段 target_duration_us 是 {} 秒，{}了 {} 秒（允许相差 {} 秒）：{}",
                                 seconds_text(sum), seconds_text(target), longer ? "多" : "少",
                                 seconds_text(zo_contracts::saturating_int64(diff)), seconds_text(tolerance),
                                 longer ? "请缩短镜头" : "请加长镜头"));
}

// Applies only when the plan is cut on cues and has an entry with steps for this beat; otherwise
// it has nothing to compare and succeeds.
Check check_beat_steps(const cr::CreativeScript& script, std::string_view beat_id, std::span<const cr::BeatFill> slots,
                       const cr::PlanCatalog& catalog, const zo_contracts::bgm::BriefBgm& bgm) {
  if (!script.cut_plan || !bgm.plan_on_cues) return {};
  const auto cue_step = zo_bgm::cue_step_us(bgm);
  // A grid of strictly rising points has positive steps; anything else gives nothing to divide by.
  if (!cue_step || *cue_step <= 0) return {};
  const cr::CutPlan& plan = *script.cut_plan;
  const auto entry = std::ranges::find(plan.beats, beat_id, &cr::BeatShots::beat_id);
  if (entry == plan.beats.end() || !entry->steps) return {};
  const std::int64_t step = *cue_step;
  const auto range = shot_step_range(plan, step);
  if (!range) return {};

  std::vector<std::string> problems;
  // Has to run before the two checks below, which read the counts and capacities it collects. It
  // also puts the problems of single shots ahead of those of the whole beat.
  const SlotSteps steps = read_slot_steps(slots, catalog, *range, step, problems);
  if (auto sum = steps_sum_problem(steps, slots.size(), *entry->steps, *range)) problems.push_back(std::move(*sum));
  if (auto long_shot = long_shot_problem(steps)) problems.push_back(std::move(*long_shot));
  if (problems.empty()) return {};
  return refuse(kInvalidFill, beat_problems(beat_id, problems));
}

namespace {

// A recommended shot of the beat: its slot, scene group (maybe none) and place in capture order.
struct Placed {
  std::uint32_t slot = 0;
  // Points at the group the index returned, so the index must outlive this value.
  const zo_scene_groups::SceneGroup* group = nullptr;
  // Minute, name and source start, compared in that sequence: the name settles shots of the same
  // minute, and the source start settles shots from the same asset.
  std::tuple<std::int64_t, std::string, std::int64_t> order;
};

// Adds the first place's name to the id, or its area when it has no name; later places are
// ignored.
std::string group_label(const zo_scene_groups::SceneGroup& g) {
  if (!g.places.empty()) {
    const auto& p = g.places.front();
    if (p.name) return fmt::format("{}（{}）", g.id, *p.name);
    if (p.area) return fmt::format("{}（{}）", g.id, *p.area);
  }
  return g.id;
}

std::string shot_in_order(const Placed& p) {
  // The second modulo keeps negative minutes within the day: -30 becomes 1410, shown as 23:30.
  const std::int64_t minute_of_day = ((std::get<0>(p.order) % 1440) + 1440) % 1440;
  return fmt::format("{}（{:02}:{:02}，素材内 {} 秒起）", std::get<1>(p.order), minute_of_day / 60, minute_of_day % 60,
                     seconds_text(std::get<2>(p.order)));
}

bool has_id(std::span<const cr::BeatGroup> groups, std::string_view id) {
  return std::ranges::any_of(groups, [&](const cr::BeatGroup& g) { return g.group_id == id; });
}

}  // namespace

Check check_beat_groups(const cr::CreativeScript& script, std::string_view beat_id, std::span<const cr::BeatFill> slots,
                        const zo_scene_groups::GroupIndex& index) {
  const cr::ScriptBeat* the_beat = beat(script, beat_id);
  // Groups matter only to a script with a story, so without one the shots may come from anywhere.
  if (the_beat == nullptr || !script.story) return {};
  const auto& own = the_beat->groups;

  // Filled in slot order and not changed afterwards, since the lists below keep pointers into it.
  std::vector<Placed> placed;
  for (const auto& slot : slots) {
    const cr::BeatCandidate* c = BeatFillExt::recommended_candidate(slot);
    if (c == nullptr) continue;
    auto [minute, name] = index.shot_order(c->asset_id);
    placed.push_back({slot.slot, index.group_of(c->asset_id), {minute, std::move(name), c->source_in_us}});
  }
  std::vector<std::string> problems;

  // Shots from elsewhere, and among them shots from another beat's groups.
  std::vector<const Placed*> outside;
  for (const auto& p : placed)
    if (p.group == nullptr || !has_id(own, p.group->id)) outside.push_back(&p);
  // This is the 30% limit in whole numbers: 3 of 10 shots from elsewhere pass, 4 of 10 do not, and
  // 1 of 3 is already too many. With no shots placed, 0 > 0 is false.
  if (10 * outside.size() > 3 * placed.size()) {
    std::vector<std::string> ids, shots;
    for (const auto& g : own) ids.push_back(g.group_id);
    for (const Placed* p : outside)
      shots.push_back(fmt::format("镜头位 {}（{}）", p->slot, p->group ? group_label(*p->group) : "不在任何组"));
    problems.push_back(fmt::format("这一段的镜头应取自它的场景组（{}），最多 30% 可以来自别处，现在 {} 个里有 {} 个不是：{}。"
                                   "换成这一段的组里的窗口，或者改脚本里这一段用的组",
                                   join(ids), placed.size(), outside.size(), join(shots, "；")));
  }
  // Taking a group that belongs to another beat is a problem even for a single shot within the
  // 30%. A group that this beat lists too never gets here, because only outside shots are looked
  // at.
  std::vector<std::string> borrowed;
  for (const Placed* p : outside) {
    if (p->group == nullptr) continue;
    const bool others = std::ranges::any_of(
        script.beats, [&](const cr::ScriptBeat& b) { return b.id != the_beat->id && has_id(b.groups, p->group->id); });
    if (others) borrowed.push_back(fmt::format("镜头位 {} 取自场景组 {}", p->slot, group_label(*p->group)));
  }
  if (!borrowed.empty())
    problems.push_back(fmt::format("{}，它们是别的段的组：同一场景的镜头要连着排，不能拆到两段里；换成别的窗口",
                                   join(borrowed, "；")));

  // Each group's shots in one run: a group met again after another group (or a shot without one).
  {
    std::vector<std::string> findings;
    std::optional<std::string> current;
    // For each group, the index just after its latest run.
    std::map<std::string, std::size_t> run_end;
    for (std::size_t k = 0; k < placed.size(); ++k) {
      const Placed& p = placed[k];
      if (!(p.group != nullptr && current && p.group->id == *current)) {
        // For groups A A B A, reaching B stores 2 for A. At the last shot A is found again, and
        // the shots from index 2 up to 3, here B alone, are named as the ones in between.
        if (current) run_end[*current] = k;
        if (p.group != nullptr)
          if (auto it = run_end.find(p.group->id); it != run_end.end()) {
            std::vector<std::string> between;
            for (std::size_t i = it->second; i < k; ++i)
              between.push_back(fmt::format("镜头位 {}（{}）", placed[i].slot,
                                            placed[i].group ? placed[i].group->id : std::string("无组")));
            findings.push_back(fmt::format("场景组 {} 的镜头被别的场景隔开了：它在镜头位 {} 又出现，中间插了 {}", p.group->id,
                                           p.slot, join(between)));
          }
        // A shot without a group clears this, so it ends a run as a different group would.
        current = p.group ? std::optional<std::string>(p.group->id) : std::nullopt;
      }
    }
    if (!findings.empty()) problems.push_back(join(findings, "；") + "。同一场景的镜头要连着排，把它们排在一起");
  }

  // Time-ordered groups in capture order, each group in the order its first shot appears.
  std::set<std::string> seen;
  for (const auto& first : placed) {
    if (first.group == nullptr || seen.contains(first.group->id)) continue;
    // Only groups this beat itself lists with time order are checked; free groups and groups from
    // elsewhere may be in any sequence.
    const auto timed = std::ranges::find_if(own, [&](const cr::BeatGroup& g) {
      return g.group_id == first.group->id && g.order == cr::GroupOrder::time;
    });
    if (timed == own.end()) continue;
    seen.insert(first.group->id);
    std::vector<const Placed*> shots;
    for (const auto& p : placed)
      if (p.group != nullptr && p.group->id == first.group->id) shots.push_back(&p);
    // Shots with equal keys count as ordered, since the comparison is a strict less-than.
    const bool in_order =
        std::ranges::is_sorted(shots, [](const Placed* a, const Placed* b) { return a->order < b->order; });
    if (in_order) continue;
    auto sorted = shots;
    // A stable sort keeps equal shots in their present sequence, so the suggested order moves no
    // more than it must.
    std::ranges::stable_sort(sorted, [](const Placed* a, const Placed* b) { return a->order < b->order; });
    std::vector<std::string> want, now;
    for (const Placed* p : sorted) want.push_back(shot_in_order(*p));
    for (const Placed* p : shots) now.push_back(shot_in_order(*p));
    const std::string reason(timed->time_reason ? zo_contracts::text::trim_white_space(*timed->time_reason) : "");
    problems.push_back(fmt::format("场景组 {} 的镜头不是按拍摄时间排的。这个组按时间看是一个过程，镜头按拍摄先后（同一分钟的按文件名）应是：{}；"
                                   "现在是：{}。同一个素材里靠前的位置先放。你在脚本里把这一组写成了 time（{}）：如果它其实不是必须按时间展示的，"
                                   "把这一段 groups 里它的 order 改成 free",
                                   group_label(*first.group), join(want, " → "), join(now, " → "), reason));
  }

  if (problems.empty()) return {};
  return refuse_fill(beat_id, problem_list_message(kPlacementForm, problems));
}

}  // namespace zo_creative_tools::CreativeScriptExt
