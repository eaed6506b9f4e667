#pragma once
// The checks of one beat's submitted fill: the recommended shots' lengths against the cut plan, their
// cue steps when the beat is cut on the music's cues, and their scene groups (from the beat's own
// groups, kept together, in capture order where the script asks for it). Refusals are invalid_fill.

#include <span>
#include <string_view>

#include "zo_contracts/bgm/brief.hpp"
#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_creative_tools/refusals.hpp"
#include "zo_scene_groups/scene_groups.hpp"

namespace zo_creative_tools::CreativeScriptExt {

// Not cut on cues: each recommended shot within the cut plan's shortest and longest shot (a short one
// that uses its whole window run passes), and the slots adding up to the beat's target within a tenth
// of it, or the shortest shot when that is more. First problem.
Check check_beat_shots(const zo_contracts::creative::CreativeScript& script, std::string_view beat_id,
                       std::span<const zo_contracts::creative::BeatFill> slots,
                       const zo_contracts::creative::PlanCatalog& catalog, bool on_cues);

// Cut on cues: each recommended shot's steps present, within the shot bounds, held by its window run
// and its range, and the slots adding up to the beat's steps; no single shot far longer than the
// rest. Every problem of the beat in one message.
Check check_beat_steps(const zo_contracts::creative::CreativeScript& script, std::string_view beat_id,
                       std::span<const zo_contracts::creative::BeatFill> slots,
                       const zo_contracts::creative::PlanCatalog& catalog, const zo_contracts::bgm::BriefBgm& bgm);

// The recommended shots taken mostly from the beat's scene groups, none from another beat's group, each
// group's shots together, and time-ordered groups in capture order. Every problem listed at once.
Check check_beat_groups(const zo_contracts::creative::CreativeScript& script, std::string_view beat_id,
                        std::span<const zo_contracts::creative::BeatFill> slots,
                        const zo_scene_groups::GroupIndex& index);

}  // namespace zo_creative_tools::CreativeScriptExt
