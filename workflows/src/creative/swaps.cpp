/*
 * Exchanges the candidates chosen for a plan's shots: on a timeline clip, in a draft's fill file,
 * or in a preview that stores nothing. Choices arrive as beat, slot and candidate id; pick_choices
 * turns them into indexes, and checked_choices also holds them against a catalog of the assets
 * involved. Draft swaps rewrite the recommendations under a process-wide lock, and clip swaps go
 * through the store. The last function works the other way round and makes a copy of the fill
 * agree with the clips that are on the timeline.
 */
#include "zo_workflows/creative/swaps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "creative/refuse.hpp"
#include "zo_basics/speed_config.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_creative_tools/fill.hpp"
#include "zo_creative_tools/fill_read.hpp"
#include "zo_editor/plan.hpp"
#include "zo_editor/timeline.hpp"
#include "zo_search/catalog.hpp"
#include "zo_workflows/creative/interaction_log.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::creative {
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::Timeline;
using zo_contracts::ToolError;
using zo_contracts::creative::BeatCandidate;
using zo_contracts::creative::BeatFill;
using zo_contracts::creative::PlanDetails;
using zo_contracts::creative::PlanStatus;
using zo_contracts::json::Value;
using zo_contracts::memory::InteractionKind;

namespace {

// Every chosen candidate against the catalog of the chosen assets, in choice order.
Result<void> check_candidates(const zo_editor::project::Editor& store, const Project& project,
                              std::span<const std::pair<std::string_view, const BeatCandidate*>> chosen) {
  const DataRoot root = ZO_TRY(DataRoot::open(store.root()));
  std::vector<std::string> ids;
  // An asset chosen for several slots is listed once, and the catalog is built for these assets
  // only.
  for (const auto& [beat, c] : chosen)
    if (std::find(ids.begin(), ids.end(), c->asset_id) == ids.end()) ids.push_back(c->asset_id);
  const auto catalog = zo_search::catalog::build_catalog_of(project, root, ids);
  // Stops at the first candidate that fails, and the validator's message becomes part of the
  // plan_stale refusal.
  for (const auto& [beat, c] : chosen)
    if (auto valid = zo_creative_tools::validate_candidate(catalog, beat, *c); !valid)
      return refuse("plan_stale", "候选已不可用：" + valid.error().message);
  return {};
}

// The chosen candidates made the recommendations of their slots; the changes, in choice order.
struct Change {
  std::string beat_id;
  // Counts from zero; the interaction text shows it plus one.
  std::uint32_t slot = 0;
  // Empty when the slot had no recommendation before; the interaction data then carries null.
  std::optional<std::string> from;
  std::string to;
};
// Changes the slots in place. The indexes in picked must come from pick_choices on these slots or
// on a fill they were copied from, since they are used without a bounds check.
std::vector<Change> recommend(std::vector<BeatFill>& slots, std::span<const PickedChoice> picked) {
  std::vector<Change> changes;
  for (const PickedChoice& p : picked) {
    BeatFill& slot = slots[p.slot];
    const std::string& id = slot.candidates[p.candidate].id;
    // Choosing what is already recommended is no change and so is not reported. An empty
    // recommendation never equals an id, so a first recommendation does count.
    if (slot.recommended == id) continue;
    // The old recommendation has to be recorded before the next line overwrites it.
    changes.push_back({slot.beat_id, slot.slot, slot.recommended, id});
    slot.recommended = id;
  }
  return changes;
}

const char* const kLegacySwap = "这是旧格式的方案，只能查看，没有候选可换";

}  // namespace

// One mutex for the whole process, created on first use. It is not recursive, so a thread that
// holds it must not call swap_draft_candidates, which takes it too.
std::mutex& fill_edit_lock() {
  static std::mutex lock;
  return lock;
}

// Resolves choices to positions, in choice order, and fails as a whole on the first bad one; no
// choices give an empty list. With slots (b1,0), (b1,1), (b2,0), choosing the second candidate of
// (b2,0) gives slot 2, candidate 1.
Result<std::vector<PickedChoice>> pick_choices(std::span<const BeatFill> slots, std::span<const SlotChoice> choices) {
  std::vector<PickedChoice> picked;
  picked.reserve(choices.size());
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const SlotChoice& choice = choices[i];
    // Each choice is compared with those before it by beat and slot alone, so naming a slot twice
    // is refused even when both choices name the same candidate.
    for (std::size_t j = 0; j < i; ++j)
      if (choices[j].beat_id == choice.beat_id && choices[j].slot == choice.slot)
        return refuse("duplicate_shot", "同一个镜头位不能选两次");
    auto slot = std::find_if(slots.begin(), slots.end(), [&](const BeatFill& s) {
      return s.beat_id == choice.beat_id && s.slot == choice.slot;
    });
    if (slot == slots.end()) return refuse("not_found", "方案里没有这个镜头位");
    const BeatCandidate* candidate = zo_creative_tools::BeatFillExt::candidate(*slot, choice.candidate_id);
    if (!candidate) return refuse("not_found", "这个镜头位没有这个候选");
    // Indexes, unlike pointers, stay usable on a copy of the slots, which is how the draft paths
    // apply them.
    picked.push_back({static_cast<std::size_t>(slot - slots.begin()),
                      static_cast<std::size_t>(candidate - slot->candidates.data())});
  }
  return picked;
}

Result<std::vector<PickedChoice>> checked_choices(const zo_editor::project::Editor& store, const Project& project,
                                                  std::span<const BeatFill> slots, std::span<const SlotChoice> choices) {
  // Names are resolved first, so an unknown slot or candidate is refused before a catalog is
  // built.
  auto picked = ZO_TRY(pick_choices(slots, choices));
  std::vector<std::pair<std::string_view, const BeatCandidate*>> chosen;
  // These views and pointers reach into slots, which must stay unchanged until the check is done.
  for (const PickedChoice& p : picked) chosen.emplace_back(slots[p.slot].beat_id, &slots[p.slot].candidates[p.candidate]);
  ZO_TRY(check_candidates(store, project, chosen));
  return picked;
}

Result<Project> swap_candidate(const zo_editor::project::Editor& store, std::string_view project_id,
                               std::string_view clip_id, std::uint32_t version, std::string_view candidate_id) {
  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  auto clip = std::find_if(project.timeline.clips.begin(), project.timeline.clips.end(),
                           [&](const auto& c) { return c.id == clip_id; });
  if (clip == project.timeline.clips.end()) return refuse("not_found", "镜头不存在");
  if (!clip->plan_ref) return refuse("not_from_plan", "这个镜头不是方案生成的，没有候选");
  const zo_contracts::PlanRef ref = *clip->plan_ref;

  const PlanDetails plan = ZO_TRY(plans::load_plan(store, project_id, ref.run_id));
  if (!plan.fill) return refuse("plan_not_found", "找不到这个镜头所属方案的候选");
  // The lookup goes by beat and candidate id without a slot number, since the clip's reference is
  // not asked for one.
  const BeatCandidate* found = zo_creative_tools::ScriptFillExt::candidate(*plan.fill, ref.beat_id, candidate_id);
  if (!found) return refuse("not_found", "这一段没有这个候选");
  const BeatCandidate candidate = *found;
  const std::pair<std::string_view, const BeatCandidate*> chosen[] = {{ref.beat_id, &candidate}};
  ZO_TRY(check_candidates(store, project, chosen));

  // The version from the caller is handed on to the store unchecked here. The interaction is
  // recorded only if the store accepts the swap.
  Project swapped = ZO_TRY(store.swap_candidate(project_id, version, clip_id, candidate));
  // "from" is the candidate the clip referred to when this call loaded the project, before the
  // swap.
  Value data = zo_contracts::json::object_of({{"clip_id", std::string(clip_id)},
                                              {"beat_id", ref.beat_id},
                                              {"from", ref.candidate_id},
                                              {"to", candidate.id}});
  record_interaction(store.root(), project_id, InteractionKind::candidate_swapped, ref.run_id,
                     fmt::format("{} 换成候选 {}", ref.beat_id, candidate.id), std::move(data));
  return swapped;
}

Result<PlanDetails> swap_draft_candidates(const zo_editor::project::Editor& store, std::string_view project_id,
                                          std::string_view run_id, std::span<const SlotChoice> choices) {
  // Held from the load to the final reload. Otherwise two calls could read the same fill, one
  // changing b1 and the other b2, and the later write would drop the earlier change.
  std::lock_guard hold(fill_edit_lock());
  const PlanDetails plan = ZO_TRY(plans::load_plan(store, project_id, run_id));
  if (plan.record.status != PlanStatus::draft) return refuse("plan_not_draft", "只有待确认的方案可以这样更换");
  if (!plan.script || !plan.fill) return refuse("plan_legacy", kLegacySwap);
  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  // The choices are checked before anything is written, so one bad choice leaves the fill file as
  // it was.
  const auto picked = ZO_TRY(checked_choices(store, project, plan.fill->beats, choices));

  // The loaded plan is const, so the changes go into a copy; the picked indexes fit it because the
  // order of slots and candidates is the same.
  zo_contracts::creative::ScriptFill fill = *plan.fill;
  const std::vector<Change> changes = recommend(fill.beats, picked);

  const DataRoot root = ZO_TRY(DataRoot::open(store.root()));
  if (!plan.record.fill_path) return refuse("plan_legacy", "这个方案没有候选文件");
  const auto target = ZO_TRY(root.project_file(project_id, *plan.record.fill_path));
  ZO_TRY(plans::write_fill(target, fill));

  // One interaction for each real change, recorded after the write has succeeded. Choices that
  // matched the current recommendation leave no entry.
  for (const Change& c : changes) {
    Value data = zo_contracts::json::object_of({{"beat_id", c.beat_id},
                                                {"slot", c.slot},
                                                {"from", c.from ? Value(*c.from) : Value(nullptr)},
                                                {"to", c.to},
                                                {"draft", true}});
    // Slot 0 is shown as shot 1, while the data above keeps the zero-based number. The ull suffix
    // widens the sum, so the largest 32-bit slot does not wrap to 0.
    record_interaction(store.root(), project_id, InteractionKind::candidate_swapped, std::string(run_id),
                       fmt::format("{} 镜头 {} 的推荐换成候选 {}", c.beat_id, c.slot + 1ull, c.to), std::move(data));
  }
  return plans::load_plan(store, project_id, run_id);
}

// Works on copies and stores nothing. A draft gets a timeline built from its script and the
// altered fill; a confirmed plan gets the project's current timeline with the chosen clips
// exchanged; other states are refused.
Result<Timeline> preview_timeline(const zo_editor::project::Editor& store, std::string_view project_id,
                                  std::string_view run_id, std::span<const SlotChoice> choices) {
  const PlanDetails plan = ZO_TRY(plans::load_plan(store, project_id, run_id));
  if (!plan.script || !plan.fill) return refuse("plan_legacy", kLegacySwap);
  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  const auto& slots = plan.fill->beats;

  if (plan.record.status == PlanStatus::draft) {
    const auto picked = ZO_TRY(checked_choices(store, project, slots, choices));
    zo_contracts::creative::ScriptFill fill = *plan.fill;
    (void)recommend(fill.beats, picked);
    const auto speed = ZO_TRY(zo_basics::speed_config(store.root()));
    return zo_editor::plan::draft_timeline(project, plan.record, *plan.script, fill, speed);
  }

  // This path resolves names only and builds no catalog. It runs before the status test, so an
  // unknown slot is reported as not_found even for a plan that cannot be previewed.
  const auto picked = ZO_TRY(pick_choices(slots, choices));
  if (plan.record.status != PlanStatus::confirmed)
    return refuse("plan_not_previewable", "只有待确认或当前使用的方案可以预览替换");
  const auto speed = ZO_TRY(zo_basics::speed_config(store.root()));
  // An unset clip_speed counts as false and gives a null option. Otherwise the option refers to
  // the local speed, which has to outlive the loop below.
  const zo_editor::plan::SpeedOption option = plan.record.brief.clip_speed.value_or(false) ? &speed : nullptr;
  Timeline timeline = project.timeline;
  for (const PickedChoice& p : picked) {
    const BeatFill& slot = slots[p.slot];
    // The clip of a slot is recognised by run, beat and a candidate belonging to that slot. If
    // slot 0 offers c1 and c2 and slot 1 offers c3, a clip showing c3 is taken for slot 1. The
    // first match is used.
    auto clip = std::find_if(timeline.clips.begin(), timeline.clips.end(), [&](const auto& c) {
      return c.plan_ref && c.plan_ref->run_id == run_id && c.plan_ref->beat_id == slot.beat_id &&
             zo_creative_tools::BeatFillExt::candidate(slot, c.plan_ref->candidate_id) != nullptr;
    });
    if (clip == timeline.clips.end()) return refuse("not_on_timeline", "这个镜头位已不在时间线上，不能预览替换");
    // Copied, because swap_in_place alters the timeline this id lives in.
    const std::string clip_id = clip->id;
    ZO_TRY(zo_editor::plan::swap_in_place(timeline, project.assets, clip_id, slot.candidates[p.candidate], option));
  }
  // Run once after all the swaps, and before validation, so that the check sees the final layout;
  // an error from either returns no timeline.
  ZO_TRY(zo_editor::timeline::reflow(timeline));
  ZO_TRY(zo_editor::timeline::validate(timeline, project.assets));
  return timeline;
}

}  // namespace zo_workflows::creative

namespace zo_workflows::plans {
using zo_contracts::creative::BeatFill;

// Returns a copy of the slots in which each recommendation follows the clip now on the timeline,
// with the replaced one kept in agent_recommended. If c1 was recommended and the clip shows c2,
// the result is recommended c2, agent_recommended c1. Slots without a matching clip stay as they
// were.
std::vector<BeatFill> fill_following_timeline(const zo_contracts::Project& project, std::string_view run_id,
                                              std::span<const BeatFill> slots) {
  std::vector<BeatFill> fill(slots.begin(), slots.end());
  for (const auto& clip : project.timeline.clips) {
    if (!clip.plan_ref || clip.plan_ref->run_id != run_id) continue;
    const auto& ref = *clip.plan_ref;
    auto slot = std::find_if(fill.begin(), fill.end(), [&](const BeatFill& s) {
      return s.beat_id == ref.beat_id && zo_creative_tools::BeatFillExt::candidate(s, ref.candidate_id) != nullptr;
    });
    if (slot == fill.end() || slot->recommended == ref.candidate_id) continue;
    // Filled only when empty, so a recommendation already kept from before is not overwritten by a
    // later swap.
    if (!slot->agent_recommended) slot->agent_recommended = slot->recommended;
    slot->recommended = ref.candidate_id;
    // When the clip is back on the kept candidate there is no difference left to record: with c1
    // kept, c2 recommended and c1 on the timeline, c1 is recommended and the kept value is
    // cleared.
    if (slot->agent_recommended == slot->recommended) slot->agent_recommended.reset();
  }
  return fill;
}

}  // namespace zo_workflows::plans
