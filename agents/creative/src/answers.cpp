// The submission answers' JSON forms follow from their declarations.

#include "zo_creative_agent/answers.hpp"

namespace zo_creative_agent {

ZO_RECORD_DEFINE(ScriptAccepted)
ZO_RECORD_DEFINE(FillAccepted)

ScriptAccepted script_accepted(const std::vector<std::string>& to_fill,
                               const std::vector<zo_contracts::creative::BeatFill>& kept,
                               const zo_creative_tools::Restored& restored, const std::vector<std::string>& from_steps) {
  // Nothing here compares `to_fill` with `kept`, so a beat passed in both is reported in both;
  // keeping the two apart is left to the caller.
  ScriptAccepted out;
  out.beats_to_fill = to_fill;
  // Just the ids go into the answer, in the order of `kept`; the shots are left out, and a beat
  // with two fills would be named twice.
  for (const auto& f : kept) out.kept_from_previous.push_back(f.beat_id);
  out.restored_unmentioned = restored.beats;
  out.style_restored = restored.style;
  out.durations_from_steps = from_steps;
  return out;
}

zo_contracts::json::Value answer_value(const ScriptAccepted& answer) { return zo_contracts::json::value_of(answer); }
zo_contracts::json::Value answer_value(const FillAccepted& answer) { return zo_contracts::json::value_of(answer); }

}  // namespace zo_creative_agent
