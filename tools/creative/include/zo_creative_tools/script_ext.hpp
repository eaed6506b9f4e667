#pragma once
// A creative script as the planning agents submit it: reading it, finding a beat, the whole-script
// check against the brief and the catalog, and the check of its story and scene groups.

#include <span>
#include <string_view>

#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_creative_tools/refusals.hpp"
#include "zo_scene_groups/scene_groups.hpp"

namespace zo_creative_tools::CreativeScriptExt {

// A script from JSON text: one value (white space may follow), read as `from_value` reads it.
zo_contracts::json::Expected<zo_contracts::creative::CreativeScript> from_slice(std::string_view text);
// A script from a parsed value; an object's legacy key "style_notes" is dropped first. The
// reader's errors come back unchanged.
zo_contracts::json::Expected<zo_contracts::creative::CreativeScript> from_value(zo_contracts::json::Value value);

// The first beat with exactly this id, or null.
const zo_contracts::creative::ScriptBeat* beat(const zo_contracts::creative::CreativeScript& script,
                                               std::string_view id);

// The whole-script check: required texts, the user's choices, the music rules, the style, then
// beat by beat its id, texts, length, sources in the catalog and narration. First problem,
// invalid_script.
Check validate(const zo_contracts::creative::CreativeScript& script, const zo_contracts::creative::PlanCatalog& catalog,
               const zo_contracts::creative::CreativeBrief& brief);

// The story, each beat's scene groups, its link to the previous beat and whether its groups hold
// enough material; every problem listed at once. A script without a story is refused only when
// `story_required`.
Check check_story(const zo_contracts::creative::CreativeScript& script, const zo_scene_groups::GroupIndex& index,
                  bool story_required);

}  // namespace zo_creative_tools::CreativeScriptExt
