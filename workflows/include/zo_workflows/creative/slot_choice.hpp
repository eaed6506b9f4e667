#pragma once
// The candidate chosen for one shot slot of a beat, as the slot-choice request lists it and as the
// cloud planner sends a candidate swap.

#include <cstdint>
#include <string>

#include "zo_contracts/json/record.hpp"

namespace zo_workflows::creative {

struct SlotChoice {
  std::string beat_id{};
  std::uint32_t slot = 0;  // index of the shot slot in the beat, numbered as in the plan's fill
  std::string candidate_id{};

  friend bool operator==(const SlotChoice&, const SlotChoice&) = default;
};
ZO_RECORD(SlotChoice, ZO_F(beat_id), ZO_F(slot).def(), ZO_F(candidate_id))

}  // namespace zo_workflows::creative
