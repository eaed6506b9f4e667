#pragma once
// Tidying a fill a model submitted, before any check: ids typed short completed, ranges moved into
// their window, clashing candidates of one slot dropped. One note per mend, for the model.

#include <cstdint>
#include <string>
#include <vector>

#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/fill.hpp"

namespace zo_creative_agent {

// Changes `fill` in place and gives the notes in the order the mends were made. Never fails: what
// it cannot mend is left for the checks.
std::vector<std::string> repair_fill(zo_contracts::creative::ScriptFill& fill,
                                     const zo_contracts::creative::PlanCatalog& catalog, bool timed_in_steps,
                                     std::int64_t step_us);

}  // namespace zo_creative_agent
