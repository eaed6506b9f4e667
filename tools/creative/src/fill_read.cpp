/*
 * Reads a script fill from JSON and looks up slots and candidates in it by id. Both readers erase
 * certain keys from the parsed tree before converting it to the typed form. The lookups return
 * pointers into the fill they are given, which hold only while that fill lives and its lists are
 * unchanged, and null when nothing matches.
 */
#include "zo_creative_tools/fill_read.hpp"

#include <initializer_list>

namespace zo_creative_tools {

namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;

namespace {

// Drops the keys from every candidate object of every beat fill object; other shapes are left to
// the reader.
void drop_candidate_keys(json::Value& value, std::initializer_list<std::string_view> keys) {
  json::Value* beats = value.find("beats");
  if (beats == nullptr || !beats->is_array()) return;
  for (json::Value& slot : beats->as_array()) {
    json::Value* candidates = slot.find("candidates");
    if (candidates == nullptr || !candidates->is_array()) continue;
    for (json::Value& c : candidates->as_array())
      if (c.is_object())
        for (std::string_view k : keys) c.erase(k);
  }
}

}  // namespace

namespace ScriptFillExt {

// A parse error is returned as it is, before any key is touched.
json::Expected<cr::ScriptFill> from_slice(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return std::unexpected(std::move(value).error());
  drop_candidate_keys(*value, {"claim_indices", "evidence_derived"});
  return json::from_value<cr::ScriptFill>(*value);
}

// Also strips manual and agent_recommended, so such input cannot set them. This matters for
// manual, because manual candidates are exempt from the count and overlap rules of a slot.
json::Expected<cr::ScriptFill> from_agent_value(json::Value value) {
  drop_candidate_keys(value, {"manual"});
  if (json::Value* beats = value.find("beats"); beats != nullptr && beats->is_array())
    for (json::Value& slot : beats->as_array())
      if (slot.is_object()) slot.erase("agent_recommended");
  drop_candidate_keys(value, {"claim_indices", "evidence_derived"});
  return json::from_value<cr::ScriptFill>(value);
}

// Returns only the first slot of the beat; use slots for all of them.
const cr::BeatFill* beat(const cr::ScriptFill& fill, std::string_view beat_id) {
  for (const auto& b : fill.beats)
    if (b.beat_id == beat_id) return &b;
  return nullptr;
}

std::vector<const cr::BeatFill*> slots(const cr::ScriptFill& fill, std::string_view beat_id) {
  std::vector<const cr::BeatFill*> out;
  for (const auto& b : fill.beats)
    if (b.beat_id == beat_id) out.push_back(&b);
  return out;
}

// Searches the beat's slots in list order and returns the first hit, so it relies on candidate ids
// being unique within a beat.
const cr::BeatCandidate* candidate(const cr::ScriptFill& fill, std::string_view beat_id,
                                   std::string_view candidate_id) {
  for (const auto& b : fill.beats)
    if (b.beat_id == beat_id)
      if (const auto* c = BeatFillExt::candidate(b, candidate_id)) return c;
  return nullptr;
}

}  // namespace ScriptFillExt

namespace BeatFillExt {

const cr::BeatCandidate* candidate(const cr::BeatFill& slot, std::string_view candidate_id) {
  for (const auto& c : slot.candidates)
    if (c.id == candidate_id) return &c;
  return nullptr;
}

// Null has two causes: nothing is recommended, or the recommended id matches no candidate. A
// caller that must tell them apart has to test slot.recommended first.
const cr::BeatCandidate* recommended_candidate(const cr::BeatFill& slot) {
  return slot.recommended ? candidate(slot, *slot.recommended) : nullptr;
}

}  // namespace BeatFillExt

}  // namespace zo_creative_tools
