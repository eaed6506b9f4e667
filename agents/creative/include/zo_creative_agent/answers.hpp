#pragma once
// The answers of an accepted "submit_script" and "submit_fill", as both planner generations give
// them; the fields only the second generation fills are left out when empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_creative_tools/revisions.hpp"

namespace zo_creative_agent {

// An accepted script; the turn budget and the candidates only while beats remain to be filled.
struct ScriptAccepted {
  bool accepted = true;
  std::vector<std::string> beats_to_fill;
  std::vector<std::string> kept_from_previous;
  std::vector<std::string> restored_unmentioned;
  bool style_restored = false;
  std::vector<std::string> durations_from_steps;
  std::optional<std::uint64_t> turns_used;
  std::optional<std::uint64_t> max_turns;
  zo_contracts::json::Value candidates;
  std::optional<std::string> candidates_note;
};
ZO_RECORD(ScriptAccepted, ZO_F(accepted), ZO_F(beats_to_fill), ZO_F(kept_from_previous), ZO_F(restored_unmentioned),
          ZO_F(style_restored), ZO_F(durations_from_steps), ZO_F(turns_used).skip(), ZO_F(max_turns).skip(),
          ZO_F(candidates).skip(), ZO_F(candidates_note).skip())

// An accepted fill: with beats still to fill, what is used so far (and their candidates);
// otherwise `complete`.
struct FillAccepted {
  bool accepted = true;
  std::vector<std::string> adjusted;  // the tidying and swap notes
  zo_contracts::json::Value candidates;
  std::optional<std::vector<std::string>> still_to_fill;
  zo_contracts::json::Value used_so_far;
  bool complete = false;
};
ZO_RECORD(FillAccepted, ZO_F(accepted), ZO_F(adjusted), ZO_F(candidates).skip(), ZO_F(still_to_fill).skip(),
          ZO_F(used_so_far).skip(), ZO_F(complete).skip())

// The parts of a script's answer known once it is accepted: the beats to fill, the previous fills
// kept, what was restored from the previous plan and the durations taken from steps.
ScriptAccepted script_accepted(const std::vector<std::string>& to_fill,
                               const std::vector<zo_contracts::creative::BeatFill>& kept,
                               const zo_creative_tools::Restored& restored, const std::vector<std::string>& from_steps);

// The answers as tool results. Booleans, integers, texts and generic values: the conversion
// cannot fail.
zo_contracts::json::Value answer_value(const ScriptAccepted& answer);
zo_contracts::json::Value answer_value(const FillAccepted& answer);

}  // namespace zo_creative_agent
