#pragma once
// Reading fills (stored fill files and the planning agent's submissions) and finding beat fills,
// slots and candidates in them. Pure functions over borrowed records; ids compare byte for byte.

#include <string_view>
#include <vector>

#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/json/record.hpp"

namespace zo_creative_tools {

namespace ScriptFillExt {

// A stored fill: the candidate keys older fills carried ("claim_indices", "evidence_derived") are
// dropped before reading; every other unknown key is refused by the reader.
zo_contracts::json::Expected<zo_contracts::creative::ScriptFill> from_slice(std::string_view text);

// A fill the agent submitted: besides the old candidate keys, "manual" of every candidate and
// "agent_recommended" of every beat fill are dropped, so an agent never sets them.
zo_contracts::json::Expected<zo_contracts::creative::ScriptFill> from_agent_value(zo_contracts::json::Value value);

// The first beat fill of the beat, or null.
const zo_contracts::creative::BeatFill* beat(const zo_contracts::creative::ScriptFill& fill, std::string_view beat_id);

// Every beat fill of the beat, in list order (not sorted by slot).
std::vector<const zo_contracts::creative::BeatFill*> slots(const zo_contracts::creative::ScriptFill& fill,
                                                           std::string_view beat_id);

// The first candidate with this id among the beat's slots, walked in list order, or null.
const zo_contracts::creative::BeatCandidate* candidate(const zo_contracts::creative::ScriptFill& fill,
                                                       std::string_view beat_id, std::string_view candidate_id);

}  // namespace ScriptFillExt

namespace BeatFillExt {

// The slot's first candidate with this id, or null.
const zo_contracts::creative::BeatCandidate* candidate(const zo_contracts::creative::BeatFill& slot,
                                                       std::string_view candidate_id);

// The candidate the slot recommends; null without a recommendation or when it names none.
const zo_contracts::creative::BeatCandidate* recommended_candidate(const zo_contracts::creative::BeatFill& slot);

}  // namespace BeatFillExt

}  // namespace zo_creative_tools
