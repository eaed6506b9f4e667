/*
 * Adds and removes hand-picked shot ranges among the candidates of a stored plan. Both entry
 * points hold the fill edit lock from loading the plan until they return, refuse what may not be
 * edited, and change only a copy of the fill. The copy reaches disk through write_plan_fill, after
 * which the interaction is logged and the plan is loaded again for the caller. A refusal before
 * that write leaves the stored fill as it was, and a pick that repeats an existing range ends
 * early without a write.
 */
#include "zo_workflows/creative/manual.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "creative/refuse.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_creative_tools/fill.hpp"
#include "zo_creative_tools/fill_read.hpp"
#include "zo_search/catalog.hpp"
#include "zo_workflows/creative/interaction_log.hpp"
#include "zo_workflows/creative/swaps.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::creative {
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::creative::BeatCandidate;
using zo_contracts::creative::BeatFill;
using zo_contracts::creative::CatalogAsset;
using zo_contracts::creative::PlanDetails;
using zo_contracts::creative::PlanStatus;
using zo_contracts::creative::ScriptFill;
using zo_contracts::json::Value;
using zo_contracts::memory::InteractionKind;

namespace {

// Plans in any other status are read-only for both entry points below.
bool editable(PlanStatus status) { return status == PlanStatus::draft || status == PlanStatus::confirmed; }

// Used for display text only; comparisons stay in whole microseconds.
double seconds(std::int64_t us) { return static_cast<double>(us) / 1'000'000.0; }

// The beat id and slot number together identify a slot. The result points into fill.beats, so it
// holds only while that vector is not resized, and edits through it change the caller's fill.
BeatFill* find_slot(ScriptFill& fill, std::string_view beat_id, std::uint32_t slot) {
  auto found = std::find_if(fill.beats.begin(), fill.beats.end(),
                            [&](const BeatFill& s) { return s.beat_id == beat_id && s.slot == slot; });
  return found == fill.beats.end() ? nullptr : &*found;
}

// A clip of the project timeline that shows this candidate of the plan's beat.
bool on_timeline(const Project& project, std::string_view run_id, std::string_view beat_id,
                 std::string_view candidate_id) {
  // A clip without a plan_ref never matches. All three ids must agree, because the timeline may
  // also hold clips of other plans.
  return std::any_of(project.timeline.clips.begin(), project.timeline.clips.end(), [&](const auto& clip) {
    return clip.plan_ref && clip.plan_ref->run_id == run_id && clip.plan_ref->beat_id == beat_id &&
           clip.plan_ref->candidate_id == candidate_id;
  });
}

// The recommended shot of another slot that already shows footage of [start, end) of the asset.
Result<void> footage_free(const ScriptFill& fill, const BeatFill* editing,
                          const zo_contracts::creative::CreativeScript& script, std::string_view asset_id,
                          std::int64_t start, std::int64_t end) {
  // Compares the range with what each other slot recommends; alternatives that are not recommended
  // do not block it. The edited slot is skipped by address, so editing must point into this same
  // fill.
  for (const BeatFill& slot : fill.beats) {
    if (&slot == editing) continue;
    const BeatCandidate* used = zo_creative_tools::BeatFillExt::recommended_candidate(slot);
    // Ranges are half open, so touching ones do not clash: with 2–5 s in use, 5–8 s is free
    // because 5 < 5 fails, while 4–7 s is refused because 2 < 7 and 4 < 5 both hold.
    if (!used || used->asset_id != asset_id || !(used->source_in_us < end && start < used->source_out_us)) continue;
    auto beat = std::find_if(script.beats.begin(), script.beats.end(), [&](const auto& b) { return b.id == slot.beat_id; });
    // Positions shown to the user count from 1, and 0 stands for a beat that the script does not
    // contain. The slot number is raised by 1 in 64 bits, so the largest slot number does not
    // wrap.
    const std::size_t position = beat == script.beats.end() ? 0 : static_cast<std::size_t>(beat - script.beats.begin()) + 1;
    return refuse("footage_in_use",
                  fmt::format("这段素材已用在第 {} 段镜头 {}，请换一个起点", position, slot.slot + 1ull));
  }
  return {};
}

// "{beat}-{slot}-manual-{n}" with the smallest n that no candidate of the beat's slots carries.
std::string manual_id(const ScriptFill& fill, std::string_view beat_id, std::uint32_t slot) {
  // Searches all slots of the beat, not just this one. If manual-1 and manual-3 are taken for this
  // slot, the result is manual-2. The loop ends because the fill holds a finite number of
  // candidates.
  for (std::uint64_t n = 1;; ++n) {
    std::string id = fmt::format("{}-{}-manual-{}", beat_id, slot, n);
    const bool taken = std::any_of(fill.beats.begin(), fill.beats.end(), [&](const BeatFill& s) {
      return s.beat_id == beat_id && zo_creative_tools::BeatFillExt::candidate(s, id) != nullptr;
    });
    if (!taken) return id;
  }
}

Result<void> write_plan_fill(const zo_editor::project::Editor& store, std::string_view project_id,
                             const PlanDetails& plan, const ScriptFill& fill) {
  // Resolves the plan's own fill path inside the project's data folder; a plan record without such
  // a path is refused before anything is written.
  const DataRoot root = ZO_TRY(DataRoot::open(store.root()));
  if (!plan.record.fill_path) return refuse("plan_legacy", "这个方案没有候选文件");
  const auto target = ZO_TRY(root.project_file(project_id, *plan.record.fill_path));
  return plans::write_fill(target, fill);
}

}  // namespace

Result<ManualPick> add_manual_candidate(const zo_editor::project::Editor& store, std::string_view project_id,
                                        std::string_view run_id, std::string_view beat_id, std::uint32_t slot_no,
                                        std::string_view from, std::int64_t source_in_us) {
  // Load, edit and write form one unit under this lock; without it two edits could start from the
  // same fill and the later write would drop the earlier one.
  std::lock_guard hold(fill_edit_lock());
  PlanDetails plan = ZO_TRY(plans::load_plan(store, project_id, run_id));
  if (!editable(plan.record.status))
    return refuse("plan_not_previewable", "只有待确认或当前使用的方案可以选取镜头区间");
  if (!plan.script || !plan.fill) return refuse("plan_legacy", "这是旧格式的方案，只能查看，没有候选可换");

  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  const DataRoot root = ZO_TRY(DataRoot::open(store.root()));
  const auto catalog = zo_search::catalog::build_catalog(project, root);

  // Edits go to this copy. The loaded plan stays unchanged and can be returned as it is when the
  // range already exists.
  ScriptFill fill = *plan.fill;
  BeatFill* slot = find_slot(fill, beat_id, slot_no);
  if (!slot) return refuse("not_found", "方案里没有这个镜头位");
  const BeatCandidate* found = zo_creative_tools::BeatFillExt::candidate(*slot, from);
  if (!found) return refuse("not_found", "这个镜头位没有这个候选");
  // A copy that does not depend on the slot's candidate list, which is edited further down.
  const BeatCandidate origin = *found;

  auto asset = std::find_if(catalog.assets.begin(), catalog.assets.end(),
                            [&](const CatalogAsset& a) { return a.asset_id == origin.asset_id; });
  if (asset == catalog.assets.end()) return refuse("plan_stale", "这个候选的素材已不可用");
  if (asset->kind == zo_contracts::MediaKind::image) return refuse("not_video", "照片没有可以选取的区间");

  // Stored ranges are outside input: the length is taken without overflow.
  std::int64_t length = 0;
  // The order of the tests matters: length is read only when the subtraction did not overflow. A
  // length above the asset's duration would also make the upper bound of the clamp below negative.
  if (__builtin_sub_overflow(origin.source_out_us, origin.source_in_us, &length) || length < 1 ||
      length > asset->duration_us)
    return refuse("invalid_range", "这个候选的长度不能用来选取区间");
  // The requested start is moved so that the whole length fits. In a 10 s asset with a 3 s
  // candidate, a request for 9 s becomes 7 s and gives 7–10 s; a negative request becomes 0.
  const std::int64_t start = std::clamp<std::int64_t>(source_in_us, 0, asset->duration_us - length);
  const std::int64_t end = start + length;

  // Only the start has to lie in an understood window. The end may run past that window, as the
  // window's id is taken from the start alone.
  auto window = std::find_if(asset->windows.begin(), asset->windows.end(),
                             [&](const auto& w) { return w.range.start_us <= start && start < w.range.end_us; });
  if (window == asset->windows.end()) return refuse("no_window", "这个位置没有素材理解结果，请换一个起点");

  // Runs before the search for an equal range, so an existing candidate is also refused when
  // another slot's recommendation overlaps it.
  ZO_TRY(footage_free(fill, slot, *plan.script, origin.asset_id, start, end));

  // Picking the same range twice returns the candidate that already has it, whether manual or not,
  // so no duplicates pile up and nothing is written or logged.
  for (const BeatCandidate& c : slot->candidates)
    if (c.asset_id == origin.asset_id && c.source_in_us == start && c.source_out_us == end)
      return ManualPick{std::move(plan), c.id};

  BeatCandidate pick;
  // Chosen while the older manual picks are still listed, so the new id differs from theirs even
  // when they are removed a few lines below.
  pick.id = manual_id(fill, beat_id, slot_no);
  pick.asset_id = origin.asset_id;
  pick.window_id = window->id;
  pick.source_in_us = start;
  pick.source_out_us = end;
  pick.reason = fmt::format("手动选取：{:.1f}–{:.1f} 秒，长度沿用原候选（{:.1f}–{:.1f} 秒）", seconds(start), seconds(end),
                            seconds(origin.source_in_us), seconds(origin.source_out_us));
  // Fit, steps and speed come from the origin, since only the start moved and the length is the
  // same.
  pick.fit = origin.fit;
  pick.steps = origin.steps;
  pick.speed = origin.speed;
  pick.manual = true;

  // Earlier manual picks that neither the recommendation nor a timeline clip uses make way.
  std::erase_if(slot->candidates, [&](const BeatCandidate& c) {
    // A slot without a recommendation compares unequal to every id, so then only a timeline clip
    // keeps an older manual pick.
    return c.manual && slot->recommended != c.id && !on_timeline(project, run_id, beat_id, c.id);
  });
  // Added as a copy, because pick.id is still needed for the log and the result.
  slot->candidates.push_back(pick);

  // Checks just the edited slot, through a span of one element, and does so before the write so
  // that an invalid pick never reaches the file.
  if (auto checked = zo_creative_tools::validate_beat_fills(std::span(slot, 1), *plan.script, catalog); !checked)
    return refuse("invalid_range", checked.error().message);

  ZO_TRY(write_plan_fill(store, project_id, plan, fill));

  Value data = zo_contracts::json::object_of({{"beat_id", std::string(beat_id)},
                                              {"slot", slot_no},
                                              {"from", std::string(from)},
                                              {"candidate_id", pick.id},
                                              {"source_in_us", start},
                                              {"source_out_us", end}});
  // Logged only after the write succeeded. A failure to log does not undo the pick or fail the
  // call.
  record_interaction(store.root(), project_id, InteractionKind::manual_candidate, std::string(run_id),
                     fmt::format("{} 镜头 {} 手动选取 {:.1f}–{:.1f} 秒（由候选 {} 改起点）", beat_id, slot_no + 1ull,
                                 seconds(start), seconds(end), from),
                     std::move(data));

  PlanDetails reloaded = ZO_TRY(plans::load_plan(store, project_id, run_id));
  return ManualPick{std::move(reloaded), std::move(pick.id)};
}

Result<PlanDetails> remove_manual_candidate(const zo_editor::project::Editor& store, std::string_view project_id,
                                            std::string_view run_id, std::string_view beat_id, std::uint32_t slot_no,
                                            std::string_view candidate_id) {
  // The same lock as for adding, so a removal cannot interleave with another edit made under it.
  std::lock_guard hold(fill_edit_lock());
  const PlanDetails plan = ZO_TRY(plans::load_plan(store, project_id, run_id));
  if (!editable(plan.record.status))
    return refuse("plan_not_previewable", "只有待确认或当前使用的方案可以删除手动选取");
  if (!plan.fill) return refuse("plan_legacy", "这是旧格式的方案，没有候选可删");

  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  ScriptFill fill = *plan.fill;
  BeatFill* slot = find_slot(fill, beat_id, slot_no);
  if (!slot) return refuse("not_found", "方案里没有这个镜头位");
  const BeatCandidate* found = zo_creative_tools::BeatFillExt::candidate(*slot, candidate_id);
  if (!found) return refuse("not_found", "这个镜头位没有这个候选");
  // Protects the candidates that did not come from a manual pick; the fallback below relies on
  // finding one of them.
  if (!found->manual) return refuse("not_manual", "只有手动选取的候选可以删除，推荐和备选会一直保留");

  const bool recommended = slot->recommended == candidate_id;
  // In a draft the recommendation itself counts as use. In a confirmed plan only a timeline clip
  // does, so a recommended pick that the timeline no longer shows can be removed.
  if ((recommended && plan.record.status == PlanStatus::draft) || on_timeline(project, run_id, beat_id, candidate_id))
    return refuse("candidate_in_use", "这段正在镜头里使用，先换成别的候选再删除");

  if (recommended) {
    // The recommendation must not keep naming the removed candidate. The remembered agent choice
    // comes back first; without one, the first candidate that is not manual takes over, and if
    // there is none the slot is left without a recommendation.
    if (slot->agent_recommended) {
      slot->recommended = std::move(slot->agent_recommended);
      // A moved-from optional still counts as holding a value, so it is cleared explicitly.
      slot->agent_recommended.reset();
    } else {
      auto agent = std::find_if(slot->candidates.begin(), slot->candidates.end(),
                                [](const BeatCandidate& c) { return !c.manual; });
      slot->recommended = agent == slot->candidates.end() ? std::nullopt : std::optional(agent->id);
    }
  }
  std::erase_if(slot->candidates, [&](const BeatCandidate& c) { return c.id == candidate_id; });
  ZO_TRY(write_plan_fill(store, project_id, plan, fill));

  Value data = zo_contracts::json::object_of({{"beat_id", std::string(beat_id)},
                                              {"slot", slot_no},
                                              {"removed", std::string(candidate_id)}});
  record_interaction(store.root(), project_id, InteractionKind::manual_candidate, std::string(run_id),
                     fmt::format("{} 镜头 {} 删除手动选取 {}", beat_id, slot_no + 1ull, candidate_id), std::move(data));
  // Returns what is now stored, not the edited copy.
  return plans::load_plan(store, project_id, run_id);
}

}  // namespace zo_workflows::creative
