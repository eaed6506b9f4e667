#pragma once
// Changing which candidate a shot slot uses: on the timeline for one clip of the confirmed plan, in
// a draft plan's fill, or only as a preview of the timeline the choices would give; and the copy of
// a fill whose recommendations follow the clips actually on the timeline.

#include <cstddef>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "zo_contracts/creative/details.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/timeline.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_workflows/creative/slot_choice.hpp"

namespace zo_workflows::creative {

// The one process-wide lock held for the whole of every edit of a plan's "fill.json" (draft swaps,
// manual candidates), so that two edits never interleave between reading and writing the file.
std::mutex& fill_edit_lock();

// A chosen candidate: the index of its fill slot in the slot list and its index in that slot.
struct PickedChoice {
  std::size_t slot = 0;
  std::size_t candidate = 0;

  friend bool operator==(const PickedChoice&, const PickedChoice&) = default;
};

// The choices found in the fill slots, in choice order: duplicate_shot "同一个镜头位不能选两次" for a
// slot chosen twice, not_found "方案里没有这个镜头位" / "这个镜头位没有这个候选".
zo_contracts::Result<std::vector<PickedChoice>> pick_choices(std::span<const zo_contracts::creative::BeatFill> slots,
                                                             std::span<const SlotChoice> choices);

// pick_choices, then every chosen candidate checked against the catalog of its asset as the footage
// is now: the first refusal is plan_stale "候选已不可用：<message>".
zo_contracts::Result<std::vector<PickedChoice>> checked_choices(const zo_editor::project::Editor& store,
                                                                const zo_contracts::Project& project,
                                                                std::span<const zo_contracts::creative::BeatFill> slots,
                                                                std::span<const SlotChoice> choices);

// Swaps one plan clip of the timeline to another candidate of its beat; records
// "candidate_swapped". The fill is left as it is.
zo_contracts::Result<zo_contracts::Project> swap_candidate(const zo_editor::project::Editor& store,
                                                           std::string_view project_id, std::string_view clip_id,
                                                           std::uint32_t version, std::string_view candidate_id);

// Makes the chosen candidates the recommendations of a draft plan's slots and writes its fill
// (also when nothing changed), all under fill_edit_lock(); one "candidate_swapped" per changed
// slot. Answers the reloaded plan.
zo_contracts::Result<zo_contracts::creative::PlanDetails> swap_draft_candidates(const zo_editor::project::Editor& store,
                                                                               std::string_view project_id,
                                                                               std::string_view run_id,
                                                                               std::span<const SlotChoice> choices);

// The timeline the choices would give: a draft plan's draft timeline with the choices as its
// recommendations, or the project's timeline with the confirmed plan's clips swapped. Stores nothing.
zo_contracts::Result<zo_contracts::Timeline> preview_timeline(const zo_editor::project::Editor& store,
                                                              std::string_view project_id, std::string_view run_id,
                                                              std::span<const SlotChoice> choices);

}  // namespace zo_workflows::creative

namespace zo_workflows::plans {

// A copy of the fill slots whose recommendations follow the timeline's clips of `run_id`: the first
// slot of a clip's beat holding its candidate recommends that candidate, the earlier choice kept as
// `agent_recommended` (cleared when it equals the new recommendation).
std::vector<zo_contracts::creative::BeatFill> fill_following_timeline(
    const zo_contracts::Project& project, std::string_view run_id,
    std::span<const zo_contracts::creative::BeatFill> slots);

}  // namespace zo_workflows::plans
