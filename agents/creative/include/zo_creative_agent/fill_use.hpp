#pragma once
// Fill bookkeeping both planner generations share: which footage the recommended shots use so far,
// and sending back submitted beats whose recommended shots reuse footage already taken.

#include <set>
#include <span>
#include <string>
#include <vector>

#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/value.hpp"

namespace zo_creative_agent {

// Over the recommended shots of `kept` then `fills`: {"assets": per asset in order of first use its
// "asset_id", "times_used" and "ranges_s", "days_used", "days_not_used_yet"}; a day is the first ten
// characters of an asset's capture time, the catalog's days sorted without repeats.
zo_contracts::json::Value use_report(const zo_contracts::creative::PlanCatalog& catalog,
                                     std::span<const zo_contracts::creative::BeatFill> kept,
                                     std::span<const zo_contracts::creative::BeatFill> fills);

// The submitted beats, in script order, whose recommended shots (slot order) reuse footage that a
// beat outside `submitted` recommends or an earlier slot of their own; their fills leave `fills`.
std::vector<std::string> drop_clashing_fills(const zo_contracts::creative::CreativeScript& script,
                                             const zo_contracts::creative::PlanCatalog& catalog,
                                             std::span<const zo_contracts::creative::BeatFill> kept,
                                             std::vector<zo_contracts::creative::BeatFill>& fills,
                                             const std::set<std::string>& submitted);

}  // namespace zo_creative_agent
