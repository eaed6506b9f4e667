#pragma once
// What a shot slot lacks when no usable candidate exists.

#include <string>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts::creative {

// Unknown keys are refused; the fill checks (not the reader) want `need` and `why` non-blank.
struct PlanGap {
  std::string need;  // what material is missing
  std::string why;   // why the footage cannot supply it
  std::string suggestion;

  friend bool operator==(const PlanGap&, const PlanGap&) = default;
};
ZO_RECORD_STRICT(PlanGap, ZO_F(need), ZO_F(why), ZO_F(suggestion).def())

}  // namespace zo_contracts::creative
