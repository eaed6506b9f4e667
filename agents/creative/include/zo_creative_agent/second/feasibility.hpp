#pragma once
// Whether a script can be made from the material at hand: its total length against the target,
// its shot lengths against the video windows, and each beat's time against what its matched
// windows can supply. Each check gives at most one invalid_script refusal.

#include <cstdint>
#include <optional>
#include <string>

#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/creative/style.hpp"
#include "zo_creative_agent/second/matching.hpp"
#include "zo_creative_tools/refusals.hpp"

namespace zo_creative_agent::second {

// The beats' target durations add up to within 10 % of a positive target.
zo_creative_tools::Check check_total_duration(const zo_contracts::creative::CreativeScript& script,
                                              std::optional<std::int64_t> target_us);

// The cut plan's shot lengths against the lengths of the catalog's video windows (only when the
// catalog is mostly video); the upper bound is left alone when cutting on cues.
zo_creative_tools::Check check_cut_plan_lengths(const zo_contracts::creative::CreativeScript& script,
                                                const zo_contracts::creative::PlanCatalog& catalog, bool on_cues);

// Every matched beat's steps or seconds against the shots its matched windows can give.
zo_creative_tools::Check check_beat_supply(const zo_contracts::creative::CreativeScript& script,
                                           const BeatMatches& matches);

// The message naming every parameter in which a script's style differs from its style file.
std::string style_param_differences(const zo_contracts::creative::StyleParams& script_params,
                                    const zo_contracts::creative::StyleParams& file_params);

}  // namespace zo_creative_agent::second
