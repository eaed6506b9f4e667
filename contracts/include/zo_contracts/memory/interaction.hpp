#pragma once
// The interaction memory's records: one user interaction with the planner, one compact line of a
// project's "interactions.jsonl".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/json/value.hpp"

namespace zo_contracts::memory {

// No catch-all value: an unknown kind makes the whole event unreadable.
enum class InteractionKind {
  brief_submitted,
  plan_generated,
  feedback_given,
  plan_confirmed,
  timeline_edited_after_plan,
  exported,
  script_edited,
  candidate_swapped,
  plan_restored,
  manual_candidate,
  comment_added,
  repair_applied,
};
ZO_ENUM(InteractionKind, "brief_submitted", "plan_generated", "feedback_given", "plan_confirmed",
        "timeline_edited_after_plan", "exported", "script_edited", "candidate_swapped", "plan_restored",
        "manual_candidate", "comment_added", "repair_applied")

// The label the project history shows for a kind.
std::string_view kind_label(InteractionKind kind);

struct InteractionEvent {
  std::uint64_t at_ms = 0;  // stamped when appended
  InteractionKind kind = InteractionKind::brief_submitted;
  std::optional<std::string> run_id;
  std::string summary;
  json::Value data;  // chosen by the recording operation; null allowed but the key is required

  friend bool operator==(const InteractionEvent&, const InteractionEvent&) = default;
};
ZO_RECORD(InteractionEvent, ZO_F(at_ms), ZO_F(kind), ZO_F(run_id), ZO_F(summary), ZO_F(data))

}  // namespace zo_contracts::memory
