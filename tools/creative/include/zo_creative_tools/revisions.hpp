#pragma once
// Revisions of a script: the requirements a revision starts from and must account for, their final
// ids, putting back what no new or changed requirement asked to change, and which beats count as
// changed so that the earlier fill survives for the others.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/requirements.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_creative_tools/refusals.hpp"

namespace zo_creative_tools {

// The previous requirements a revision starts from: all of them without a user list; with one,
// those the list names (first entry by id), each taking the entry's `active`.
std::vector<zo_contracts::creative::PlanRequirement> base_requirements(
    std::span<const zo_contracts::creative::PlanRequirement> previous,
    const std::optional<std::vector<zo_contracts::creative::PlanRequirement>>& user);

// What `restore_unmentioned_beats` put back.
struct Restored {
  std::vector<std::string> beats;
  bool style = false;

  friend bool operator==(const Restored&, const Restored&) = default;
};

namespace CreativeScriptExt {

// What a revised script must do with the earlier requirements: each written whole with real beats,
// none switched off, none carried twice, every active one carried or merged, a new or rewritten one
// when the user gave new feedback, and both revision notes. First problem, invalid_script.
Check check_requirements(const zo_contracts::creative::CreativeScript& script,
                         std::span<const zo_contracts::creative::PlanRequirement> earlier, bool new_feedback);

// Final ids and origins: a carried requirement keeps its source run, every other one becomes
// "{run}-{n}"; all become active, and switched-off earlier ones travel on at the end.
void finish_requirements(zo_contracts::creative::CreativeScript& script,
                         std::span<const zo_contracts::creative::PlanRequirement> earlier, std::string_view run_id);

// Puts back the style and every beat no changed requirement mentions, as the previous script had
// them (with their cut-plan steps); nothing when a changed requirement affects all beats.
Restored restore_unmentioned_beats(zo_contracts::creative::CreativeScript& script,
                                   const zo_contracts::creative::CreativeScript& previous);

// The beats whose earlier fill no longer holds, in script order: all of them when the style
// changed or a changed requirement affects all beats.
std::vector<std::string> changed_beats(const zo_contracts::creative::CreativeScript& script,
                                       const zo_contracts::creative::CreativeScript& previous);

// Whether the style's id or any of its parameters changed (its reason and adjustment aside).
bool style_changed(const zo_contracts::creative::CreativeScript& script,
                   const zo_contracts::creative::CreativeScript& previous);

// The script's beats that no beat fill names, in script order.
std::vector<std::string> beats_without_fill(const zo_contracts::creative::CreativeScript& script,
                                            std::span<const zo_contracts::creative::BeatFill> fills);

}  // namespace CreativeScriptExt

namespace CreativeScriptInner {

// Whether the cut-plan steps of a beat differ between the scripts (present in one only, or unequal).
bool shots_changed(const zo_contracts::creative::CreativeScript& script,
                   const zo_contracts::creative::CreativeScript& previous, std::string_view beat_id);

}  // namespace CreativeScriptInner

}  // namespace zo_creative_tools
