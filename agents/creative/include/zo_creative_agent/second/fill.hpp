#pragma once
// The speed check of a submitted fill: a shot may name a playback speed only when the plan turns
// slow motion on, and then only a speed the footage can be slowed to.

#include <optional>
#include <span>

#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/speed.hpp"
#include "zo_creative_tools/refusals.hpp"

namespace zo_creative_agent::second {

// Every candidate with a `speed`, in fill and candidate order: without speed settings each is a
// problem; with them, each that slow motion refuses for its asset (photo, frame rate). invalid_fill
// with the problems one per line.
zo_creative_tools::Check check_fill_speed(std::span<const zo_contracts::creative::BeatFill> fills,
                                          const zo_contracts::creative::PlanCatalog& catalog,
                                          const std::optional<zo_contracts::SpeedConfig>& speed);

}  // namespace zo_creative_agent::second
