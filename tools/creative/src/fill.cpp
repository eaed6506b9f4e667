/*
 * Checks footage candidates chosen for a script's shots against the catalog and the script, and
 * merges, filters or adjusts lists of such choices. Checks are layered: one candidate against the
 * catalog, then each slot, then the whole fill with its numbering, beat order and footage shared
 * between slots. The refusing and the listing entry points walk the same rules, and a Findings
 * object decides whether the walk ends at the first problem. Range comparisons take the step
 * length from the script's cut plan, so the same two candidates may clash under one plan and not
 * under another.
 */
#include "zo_creative_tools/fill.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_tools/beat_fill.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_creative_tools/fill_read.hpp"
#include "zo_creative_tools/script_ext.hpp"

namespace zo_creative_tools {

namespace cr = zo_contracts::creative;
using zo_contracts::MediaKind;
using zo_contracts::text::is_blank;

namespace {

// Two ranges may share up to this much footage, 0.1 s, before they count as overlapping.
constexpr std::int64_t kSharedFootageUs = 100'000;
// Limits the candidates of one slot that are not manual; manual ones are not counted.
constexpr std::size_t kMaxCandidates = 3;

// Where a check's findings go: the first one alone ends the check, or all of them are kept.
struct Findings {
  bool all = false;
  std::vector<std::string> list;
  // Notes a finding; true when the check should stop here.
  bool add(std::string message) {
    list.push_back(std::move(message));
    return !all;
  }
  // Lets a caller see that a nested walk ended early. While collecting it stays false, so the
  // later rules still run.
  bool stopped() const { return !all && !list.empty(); }
};

// An empty list gives a default Check, which means success. Otherwise only the first message is
// reported.
Check first_of(const Findings& f) {
  if (f.list.empty()) return {};
  return refuse(kInvalidFill, f.list.front());
}

bool photo(const cr::PlanCatalog& catalog, std::string_view asset_id) {
  return PlanCatalogExt::asset_kind(catalog, asset_id) == MediaKind::image;
}

// The problem of one candidate against the catalog (without its prefix), and its kind.
std::pair<std::string, MediaKind> candidate_problem(const cr::PlanCatalog& catalog, const cr::BeatCandidate& c) {
  // The asset is looked up before the window so that a missing asset gets its own message instead
  // of a missing window.
  const auto asset = std::ranges::find(catalog.assets, c.asset_id, &cr::CatalogAsset::asset_id);
  // The kind in a failing pair carries no meaning: both callers read it only when the text is
  // empty, or not at all.
  if (asset == catalog.assets.end()) return {fmt::format("素材不存在或未理解：{}", c.asset_id), MediaKind::video};
  const auto found = PlanCatalogExt::window(catalog, c.asset_id, c.window_id);
  if (!found) return {fmt::format("窗口不存在：{}/{}", c.asset_id, c.window_id), MediaKind::video};
  const cr::CatalogAsset& a = *found->asset;
  const auto& range = found->window->range;
  if (is_blank(c.reason)) return {"缺少理由", MediaKind::video};
  // A manual range must start inside the named window but may end anywhere up to the asset's end.
  // With a window of [2 s, 5 s) in a 10 s asset, 4 s to 9 s passes, while a start at 5 s is
  // refused because the window's end is exclusive.
  if (c.manual) {
    if (a.kind == MediaKind::image || c.image_duration_us) return {"照片没有可以手动选取的区间", MediaKind::video};
    if (!(range.start_us <= c.source_in_us && c.source_in_us < range.end_us && c.source_in_us < c.source_out_us &&
          c.source_out_us <= a.duration_us))
      return {"手动选取的区间超出素材，或起点不在所标的窗口里", MediaKind::video};
    return {{}, MediaKind::video};
  }
  // A photo has no source time, so both ends must be 0. Its display length is optional here, but
  // must be positive when given.
  if (a.kind == MediaKind::image) {
    if (c.source_in_us != 0 || c.source_out_us != 0) return {"照片的源区间必须为 0", MediaKind::image};
    if (c.image_duration_us && *c.image_duration_us <= 0) return {"照片展示时长必须为正", MediaKind::image};
    return {{}, MediaKind::image};
  }
  if (c.image_duration_us) return {"视频不能设置照片展示时长", MediaKind::video};
  // The end is held to the end of the run, not of the window. If the window is [2 s, 5 s) and the
  // run reaches 8 s, a range of 4 s to 7 s passes and one of 4 s to 9 s does not.
  const std::int64_t run_end = CatalogAssetExt::extended_end_us(a, c.window_id);
  if (!(range.start_us <= c.source_in_us && c.source_in_us < c.source_out_us && c.source_out_us <= run_end &&
        c.source_out_us <= a.duration_us))
    return {fmt::format("区间超出窗口 [{}, {})（相连、没有硬切的下一个窗口可以接着取）", range.start_us, run_end),
            MediaKind::video};
  return {{}, MediaKind::video};
}

// The slot rules over a list of beat fills; the (beat, slot) pairs seen live for the whole walk.
void beat_fill_findings(std::span<const cr::BeatFill> fills, const cr::CreativeScript& script,
                        const cr::PlanCatalog& catalog, Findings& out) {
  const StepsApply steps = steps_apply(script);
  // The keys view the beat ids inside fills, so the list must not change during the walk.
  std::set<std::pair<std::string_view, std::uint32_t>> seen;
  for (const auto& f : fills) {
    // The result of add is dropped by the comma expressions below, so a broken rule ends its slot
    // in both modes. Whether the whole walk ends is decided after the slot.
    auto problem = [&](std::string text) { return out.add(fmt::format("{}：{}", f.beat_id, text)); };
    // One finding per slot: its first broken rule.
    const bool stop = [&] {
      if (CreativeScriptExt::beat(script, f.beat_id) == nullptr) return problem("脚本中没有这一段"), true;
      if (!seen.emplace(f.beat_id, f.slot).second) return problem(fmt::format("镜头位 {} 提交了多次", f.slot)), true;
      // Manual candidates are left out of the count, so three picked ones plus some manual ones
      // still pass.
      const auto picked = std::ranges::count_if(f.candidates, [](const cr::BeatCandidate& c) { return !c.manual; });
      if (static_cast<std::size_t>(picked) > kMaxCandidates)
        return problem(fmt::format("候选最多 {} 个", kMaxCandidates)), true;
      // Covers ids within this slot only; fill_findings compares them across the slots of a beat.
      std::unordered_set<std::string_view> ids;
      for (const auto& c : f.candidates) {
        if (is_blank(c.id) || !ids.insert(c.id).second)
          return problem(fmt::format("候选标识为空或重复：{}", c.id)), true;
        if (auto [text, kind] = candidate_problem(catalog, c); !text.empty())
          return out.add(fmt::format("{}/{}：{}", f.beat_id, c.id, text)), true;
      }
      // Only picked candidates are compared with each other. A manual range may overlap any of
      // them.
      std::vector<const cr::BeatCandidate*> picked_list;
      for (const auto& c : f.candidates)
        if (!c.manual) picked_list.push_back(&c);
      // Visits each pair once, with j below i. One photo flag is enough, because overlaps looks at
      // it only after the two asset ids proved equal.
      for (std::size_t i = 1; i < picked_list.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (overlaps(*picked_list[i], *picked_list[j], photo(catalog, picked_list[i]->asset_id), steps.apply,
                       steps.step_us))
            return problem(fmt::format("同一镜头位里，同一素材的候选区间不能重叠（照片不能重复）：{} 与 {}",
                                       picked_list[i]->id, picked_list[j]->id)),
                   true;
      if (f.gap && (is_blank(f.gap->need) || is_blank(f.gap->why))) return problem("缺口需要写明 need 和 why"), true;
      // With candidates, one of them must be recommended; without candidates, a gap must explain
      // why. A gap beside candidates is allowed too. A recommended id that matches no candidate is
      // refused even when the candidate list is empty.
      if (f.recommended) {
        if (BeatFillExt::recommended_candidate(f) == nullptr) return problem("推荐项不是这一段的候选"), true;
      } else if (!f.candidates.empty()) {
        return problem("有候选时必须标出推荐项"), true;
      } else if (!f.gap) {
        return problem("没有可用候选时必须写明缺口（缺什么、为什么）"), true;
      }
      return false;
    }();
    // When collecting, stopped is false and the walk goes on with the next slot.
    if (stop && out.stopped()) return;
  }
}

// The whole-fill rules, first problem or all of them.
void fill_findings(const cr::ScriptFill& fill, const cr::CreativeScript& script, const cr::PlanCatalog& catalog,
                   Findings& out) {
  beat_fill_findings(fill.beats, script, catalog, out);
  if (out.stopped()) return;

  // Ids must be unique over all slots of a beat, because ScriptFillExt::candidate looks them up by
  // beat and id alone and returns the first match.
  std::set<std::pair<std::string_view, std::string_view>> ids;
  for (const auto& f : fill.beats)
    for (const auto& c : f.candidates)
      if (!ids.emplace(f.beat_id, c.id).second &&
          out.add(fmt::format("{}：候选标识 {} 在这一段的各镜头位里重复，请改成唯一的", f.beat_id, c.id)))
        return;

  // The runs of beats in list order, each numbered 0, 1, 2 …
  std::vector<std::string_view> runs;
  for (std::size_t i = 0; i < fill.beats.size(); ++i) {
    const auto& f = fill.beats[i];
    const bool continues = i > 0 && fill.beats[i - 1].beat_id == f.beat_id;
    if (!continues) runs.push_back(f.beat_id);
    // The expected number follows from the previous slot as submitted, so one hole gives one
    // finding: for 0, 1, 3, 4 only the 3 is reported. The check for UINT32_MAX below is needed
    // because adding 1 wraps to 0, and a following slot 0 would look correct.
    const std::uint32_t expected = continues ? fill.beats[i - 1].slot + 1 : 0;
    if ((f.slot != expected || (continues && fill.beats[i - 1].slot == UINT32_MAX)) &&
        out.add(fmt::format("{} 的镜头位需要从 0 起连续编号", f.beat_id)))
      return;
  }

  // Comparing runs instead of single fills checks presence, order and contiguity together. Fills
  // for A, B, A give three runs and fail against a script of A, B, although no beat is missing.
  const bool same_order = std::ranges::equal(runs, script.beats, {}, {}, &cr::ScriptBeat::id);
  if (!same_order) {
    std::vector<std::string> missing;
    // Missing beats take precedence over order, since a missing beat shifts all that follow it and
    // a position would mislead.
    for (const auto& b : script.beats)
      if (std::ranges::find(runs, b.id) == runs.end()) missing.push_back(b.id);
    std::string message;
    if (!missing.empty()) {
      message = fmt::format("每一段都需要填素材，缺少：{}", join(missing));
    } else {
      // Every beat is there but not in script order: name the first place that differs. (With no
      // beat missing, no beat twice and no beat outside the script, the runs are a reordering.)
      std::size_t i = 0;
      while (i < runs.size() && i < script.beats.size() && runs[i] == script.beats[i].id) ++i;
      const std::string_view found = i < runs.size() ? runs[i] : std::string_view();
      // The index can pass the end of the script when a beat has a second run, as with A, B, A
      // against A, B; the wanted id is then printed as empty.
      const std::string_view wanted = i < script.beats.size() ? std::string_view(script.beats[i].id) : "";
      message = fmt::format("每一段的素材要按脚本里段的顺序排：第 {} 段应是 {}，现在是 {}", i + 1, wanted, found);
    }
    if (out.add(std::move(message))) return;
  }

  // The pointer refers into the fill being checked and is used only during this call.
  struct Rec {
    std::string label;
    const cr::BeatCandidate* c;
  };
  const StepsApply steps = steps_apply(script);
  std::vector<Rec> recs;
  // Slots without a usable recommendation, such as those with just a gap, take no part in the
  // comparison.
  for (const auto& f : fill.beats)
    if (const auto* c = BeatFillExt::recommended_candidate(f)) recs.push_back({slot_label(f.beat_id, f.slot), c});
  // Compares recommendations across the whole fill, manual ones included, so a photo can be
  // recommended in one slot only. Alternatives that are not recommended may share footage between
  // slots.
  for (std::size_t i = 1; i < recs.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (overlaps(*recs[i].c, *recs[j].c, photo(catalog, recs[i].c->asset_id), steps.apply, steps.step_us) &&
          out.add(fmt::format("{} 与 {} 的推荐项使用了同一段素材，请换一个候选", recs[i].label, recs[j].label)))
        return;
}

}  // namespace

std::string slot_label(std::string_view beat_id, std::uint32_t slot) { return fmt::format("{} 镜头位 {}", beat_id, slot); }

// A missing, infinite, NaN, zero or negative speed counts as 1.0, so timeline_us can divide by the
// result.
double speed_factor(const cr::BeatCandidate& c) {
  return c.speed && std::isfinite(*c.speed) && *c.speed > 0 ? *c.speed : 1.0;
}

// Source length divided by speed: 6 s of footage at speed 2 fills 3 s of the timeline. Subtraction
// and rounding saturate, so extreme inputs clamp instead of overflowing.
std::int64_t timeline_us(const cr::BeatCandidate& c) {
  return zo_contracts::saturating_round<std::int64_t>(
      static_cast<double>(zo_contracts::saturating_sub(c.source_out_us, c.source_in_us)) / speed_factor(c));
}

// Finds where the footage really shown ends. Steps measure timeline time, so they are multiplied
// by speed to get source time: 4 steps of 500'000 at speed 1.5 use 3'000'000, and a start at 2 s
// ends at 5 s, or at source_out_us if that comes first. With no steps to apply, the full range
// counts as used.
std::int64_t used_end_us(const cr::BeatCandidate& c, bool steps_apply, std::int64_t step_us) {
  if (!steps_apply || step_us <= 0 || !c.steps || *c.steps == 0) return c.source_out_us;
  const double span = static_cast<double>(step_us) * static_cast<double>(*c.steps) * speed_factor(c);
  return std::min(c.source_out_us,
                  zo_contracts::saturating_add(c.source_in_us, zo_contracts::saturating_round<std::int64_t>(span)));
}

// Steps count only if the script has a cut plan and that plan has a step length.
StepsApply steps_apply(const cr::CreativeScript& script) {
  if (!script.cut_plan || !script.cut_plan->step_us) return {};
  return {true, *script.cut_plan->step_us};
}

bool overlaps(const cr::BeatCandidate& a, const cr::BeatCandidate& b, bool a_is_photo, bool steps_apply,
              std::int64_t step_us) {
  if (a.asset_id != b.asset_id) return false;
  // Photos have zero source ranges, so the comparison below could never find them; the same asset
  // is enough.
  if (a_is_photo) return true;
  const std::int64_t start = std::max(a.source_in_us, b.source_in_us);
  const std::int64_t end = std::min(used_end_us(a, steps_apply, step_us), used_end_us(b, steps_apply, step_us));
  // The tolerance is strict: if one range ends at 3.0 s, another starting at 2.9 s does not
  // overlap it, and one starting at 2.85 s does.
  return zo_contracts::saturating_add(start, kSharedFootageUs) < end;
}

// On success returns whether the candidate is a photo or a video, so the caller needs no second
// lookup.
zo_contracts::Result<MediaKind> validate_candidate(const cr::PlanCatalog& catalog, std::string_view beat_id,
                                                   const cr::BeatCandidate& c) {
  auto [text, kind] = candidate_problem(catalog, c);
  if (!text.empty()) return std::unexpected(refusal(kInvalidFill, fmt::format("{}/{}：{}", beat_id, c.id, text)));
  return kind;
}

// Accepts a partial list: missing beats, slot numbering and footage shared between slots are not
// looked at, which validate_fill does.
Check validate_beat_fills(std::span<const cr::BeatFill> fills, const cr::CreativeScript& script,
                          const cr::PlanCatalog& catalog) {
  Findings f;
  beat_fill_findings(fills, script, catalog, f);
  return first_of(f);
}

Check validate_fill(const cr::ScriptFill& fill, const cr::CreativeScript& script, const cr::PlanCatalog& catalog) {
  Findings f;
  fill_findings(fill, script, catalog, f);
  return first_of(f);
}

// Applies the rules of validate_fill without stopping. An empty list means the fill passes.
std::vector<std::string> fill_problems(const cr::ScriptFill& fill, const cr::CreativeScript& script,
                                       const cr::PlanCatalog& catalog) {
  Findings f;
  f.all = true;
  fill_findings(fill, script, catalog, f);
  return std::move(f.list);
}

// Replaces whole beats, not single slots. If base has slots 0, 1 and 2 of a beat and newer has
// only slot 0, the result has only slot 0. The output follows the script's beat order, and fills
// for beats outside the script are dropped.
std::vector<cr::BeatFill> merge_fills(const cr::CreativeScript& script, std::span<const cr::BeatFill> base,
                                      std::span<const cr::BeatFill> newer) {
  std::vector<cr::BeatFill> out;
  for (const auto& b : script.beats) {
    const bool from_newer = std::ranges::any_of(newer, [&](const cr::BeatFill& f) { return f.beat_id == b.id; });
    const std::size_t first = out.size();
    for (const auto& f : from_newer ? newer : base)
      if (f.beat_id == b.id) out.push_back(f);
    // Sorts only the part just appended for this beat, so the beat order built so far is kept.
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                     [](const cr::BeatFill& x, const cr::BeatFill& y) { return x.slot < y.slot; });
  }
  return out;
}

std::vector<cr::BeatFill> keep_valid_fills(std::span<const cr::BeatFill> earlier, std::span<const std::string> skip,
                                           const cr::CreativeScript& script, const cr::PlanCatalog& catalog) {
  // True as soon as one beat of the cut plan has steps; it applies to the check of each beat, not
  // only to those with steps.
  const bool on_cues = script.cut_plan && std::ranges::any_of(script.cut_plan->beats, [](const cr::BeatShots& s) {
                         return s.steps.has_value();
                       });
  std::vector<cr::BeatFill> out;
  for (const auto& b : script.beats) {
    if (std::ranges::find(skip, b.id) != skip.end()) continue;
    std::vector<cr::BeatFill> group;
    for (const auto& f : earlier)
      if (f.beat_id == b.id) group.push_back(f);
    if (group.empty()) continue;
    // A beat is kept with all its slots or not at all. Each group is checked alone, so two kept
    // beats can still recommend the same footage.
    if (!CreativeScriptExt::check_beat_shots(script, b.id, group, catalog, on_cues)) continue;
    if (!validate_beat_fills(group, script, catalog)) continue;
    std::ranges::move(group, std::back_inserter(out));
  }
  return out;
}

// Goes through the fills in order, and earlier slots win: if slot 0 uses 0 to 3 s of an asset and
// slot 1 recommends 1 to 4 s of it, slot 1 changes. Returns one note per swap, so no notes means
// the fills are unchanged.
std::vector<std::string> swap_conflicting_recommendations(std::vector<cr::BeatFill>& fills,
                                                          const cr::PlanCatalog& catalog, bool steps_apply,
                                                          std::int64_t step_us) {
  std::vector<std::string> notes;
  std::vector<cr::BeatCandidate> used;
  auto conflicts = [&](const cr::BeatCandidate& c) {
    const bool is_photo = photo(catalog, c.asset_id);
    return std::ranges::any_of(used, [&](const cr::BeatCandidate& u) {
      return u.asset_id == c.asset_id && (is_photo || overlaps(c, u, false, steps_apply, step_us));
    });
  };
  for (auto& f : fills) {
    const cr::BeatCandidate* rec = BeatFillExt::recommended_candidate(f);
    if (rec == nullptr) continue;
    if (conflicts(*rec)) {
      // Takes the first candidate that is free of conflict and a good fit; a slot with a gap
      // accepts any fit. The current recommendation conflicts, so it cannot be chosen again.
      const auto alt = std::ranges::find_if(f.candidates, [&](const cr::BeatCandidate& c) {
        return (c.fit == cr::Fit::good || f.gap.has_value()) && !conflicts(c);
      });
      if (alt != f.candidates.end()) {
        notes.push_back(fmt::format("{} 镜头位 {} 的推荐 {} 与前面的镜头用了同一段素材，已换成备选 {}", f.beat_id, f.slot,
                                    rec->id, alt->id));
        // The note above must be built first, since it names the old recommendation through rec.
        f.recommended = alt->id;
        rec = &*alt;
      }
    }
    // Records the final choice, swapped or not, so later slots avoid it. If no alternative was
    // found, the conflicting recommendation stays in place.
    used.push_back(*rec);
  }
  return notes;
}

}  // namespace zo_creative_tools
