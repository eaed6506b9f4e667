#pragma once
// Checks on the visual records: whether scene facts carry anything, and the checks of contexts,
// options and window outputs.

#include "zo_contracts/visual/scene_facts.hpp"

namespace zo_understanding::visual_checks {

// True when at least one scene fact carries a value: an enumerated fact other than unknown, a
// subject detail that is not blank, a non-empty list, or a highlight score. `highlight_reason`
// alone does not count.
bool is_filled(const zo_contracts::visual::SceneFacts& facts);

}  // namespace zo_understanding::visual_checks
