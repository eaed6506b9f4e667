#pragma once
// The user's standing requirements for a plan, and the alternative directions a script names.

#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts::creative {

// One requirement with the editing plan that fulfils it. A requirement raised in the current
// revision is submitted with the id "new" until the script rules give it its lasting id.
// Unknown keys are refused; no key takes null.
struct PlanRequirement {
  std::string id;
  std::string text;
  std::string edit_plan;
  std::vector<std::string> affected_beats;  // "all" stands for every beat
  std::vector<std::string> merged_from;
  std::string source_run_id;
  bool active = true;

  friend bool operator==(const PlanRequirement&, const PlanRequirement&) = default;
};
ZO_RECORD_STRICT(PlanRequirement, ZO_F(id), ZO_F(text), ZO_F(edit_plan), ZO_F(affected_beats).def(),
                 ZO_F(merged_from).def(), ZO_F(source_run_id).def(), ZO_F(active).def())

struct PlanDirection {
  std::string name;
  std::string summary;

  friend bool operator==(const PlanDirection&, const PlanDirection&) = default;
};
ZO_RECORD_STRICT(PlanDirection, ZO_F(name), ZO_F(summary))

}  // namespace zo_contracts::creative
