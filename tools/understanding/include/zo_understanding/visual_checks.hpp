#pragma once
// Checks on the visual records: whether scene facts carry anything, and the checks of contexts,
// options and window outputs.

#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/context.hpp"
#include "zo_contracts/visual/options.hpp"
#include "zo_contracts/visual/scene_facts.hpp"
#include "zo_contracts/visual/segment.hpp"

namespace zo_understanding::visual_checks {

// True when at least one scene fact carries a value: an enumerated fact other than unknown, a
// subject detail that is not blank, a non-empty list, or a highlight score. `highlight_reason`
// alone does not count.
bool is_filled(const zo_contracts::visual::SceneFacts& facts);

// A context belongs to its asset and window: the range lies in the video ({0, 0} for a photo),
// a location is a real place with its tag, every local evidence entry spans exactly the window,
// every frame is of this asset and inside the window (at 0 for a photo); then every evidence id
// (frames, local evidence, location) is non-empty and distinct. "invalid_visual_context".
zo_contracts::Result<void> validate(const zo_contracts::visual::VisualContext& context);

// Options a visual run can start with: a provider and a model named, positive lengths and
// intervals, min_interval_us <= max_interval_us, a maximum dimension and a positive travel.
// "invalid_visual_options".
zo_contracts::Result<void> validate(const zo_contracts::visual::VisualOptions& options);

// A window output fit to keep, checked against its (valid) context: a title, a description and
// claims; visible texts and best moments citing only the window's ids, a highlight of 1 to 5;
// every claim with text and known evidence, and every person-group reference backed by a cited
// person-groups entry of the same run that lists the group. "invalid_visual_output".
zo_contracts::Result<void> validate(const zo_contracts::visual::VisualWindowOutput& output,
                                    const zo_contracts::visual::VisualContext& context);

}  // namespace zo_understanding::visual_checks
