#pragma once
// Checking fills (one candidate against the catalog, a list of beat fills slot by slot, a whole fill
// against its script), the same-footage test, and combining fills: a submission laid over the fill
// collected so far, the earlier fill kept across a revision, clashing recommendations swapped.
// Refusals are invalid_fill and stop at the first problem; ids compare byte for byte.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_creative_tools/refusals.hpp"

namespace zo_creative_tools {

// A slot named in messages: "{beat} 镜头位 {slot}".
std::string slot_label(std::string_view beat_id, std::uint32_t slot);

// The candidate's playback speed when it is finite and above 0, else 1.
double speed_factor(const zo_contracts::creative::BeatCandidate& c);
// A video candidate's length on the timeline: its source range over the speed factor, rounded.
std::int64_t timeline_us(const zo_contracts::creative::BeatCandidate& c);
// Where the candidate stops using its source: `source_out_us`, or earlier when its steps (of step_us,
// at its speed) end before it.
std::int64_t used_end_us(const zo_contracts::creative::BeatCandidate& c, bool steps_apply, std::int64_t step_us);

// Whether the script's cut plan gives a cue step, and that step (0 without).
struct StepsApply {
  bool apply = false;
  std::int64_t step_us = 0;
};
StepsApply steps_apply(const zo_contracts::creative::CreativeScript& script);

// Same footage: the same asset, and a photo or ranges sharing more than 0.1 s.
bool overlaps(const zo_contracts::creative::BeatCandidate& a, const zo_contracts::creative::BeatCandidate& b,
              bool a_is_photo, bool steps_apply, std::int64_t step_us);

// One candidate against the catalog: its asset and window, a reason, and a range its kind allows.
// Gives the candidate's media kind; refusals read "{beat}/{candidate}：…".
zo_contracts::Result<zo_contracts::MediaKind> validate_candidate(const zo_contracts::creative::PlanCatalog& catalog,
                                                                 std::string_view beat_id,
                                                                 const zo_contracts::creative::BeatCandidate& c);

// Beat fills slot by slot: a script beat, each slot once, at most three candidates besides the
// user's, valid and distinct candidates, no repeated footage within a slot, a complete gap, and a
// recommendation that names a candidate (or a gap when there is none).
Check validate_beat_fills(std::span<const zo_contracts::creative::BeatFill> fills,
                          const zo_contracts::creative::CreativeScript& script,
                          const zo_contracts::creative::PlanCatalog& catalog);

// A whole fill: the slot checks above, candidate ids unique within a beat, slots numbered from 0 in
// one run per beat, the runs in script order covering every beat, and no footage recommended twice.
Check validate_fill(const zo_contracts::creative::ScriptFill& fill, const zo_contracts::creative::CreativeScript& script,
                    const zo_contracts::creative::PlanCatalog& catalog);

// Every problem the whole-fill check would find, in its order: per slot its first problem, then
// each repeated candidate id, each break in the numbering, the coverage, each clashing pair of
// recommendations. Empty exactly when `validate_fill` accepts, whose message is the first of them.
std::vector<std::string> fill_problems(const zo_contracts::creative::ScriptFill& fill,
                                       const zo_contracts::creative::CreativeScript& script,
                                       const zo_contracts::creative::PlanCatalog& catalog);

// For each script beat in order, the slots of `newer` when it has any, else those of `base`, sorted
// by slot; beats the script lacks are dropped.
std::vector<zo_contracts::creative::BeatFill> merge_fills(const zo_contracts::creative::CreativeScript& script,
                                                          std::span<const zo_contracts::creative::BeatFill> base,
                                                          std::span<const zo_contracts::creative::BeatFill> newer);

// The earlier slots of every script beat not in `skip` whose slots, all together, still pass the
// length check and the slot checks; a beat with one failing slot keeps none.
std::vector<zo_contracts::creative::BeatFill> keep_valid_fills(std::span<const zo_contracts::creative::BeatFill> earlier,
                                                               std::span<const std::string> skip,
                                                               const zo_contracts::creative::CreativeScript& script,
                                                               const zo_contracts::creative::PlanCatalog& catalog);

// A recommendation reusing footage an earlier slot recommends is moved to the slot's first eligible
// candidate that does not (a good one; a weak one too when the slot has a gap). One note per swap.
std::vector<std::string> swap_conflicting_recommendations(std::vector<zo_contracts::creative::BeatFill>& fills,
                                                          const zo_contracts::creative::PlanCatalog& catalog,
                                                          bool steps_apply, std::int64_t step_us);

}  // namespace zo_creative_tools
