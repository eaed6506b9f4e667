#pragma once
// The arithmetic the plan placement shares: rounding, asset lookup and trimming a clip's source.

#include <cstdint>
#include <string_view>
#include <vector>

#include "zo_contracts/clip.hpp"
#include "zo_contracts/media_asset.hpp"

namespace zo_editor::plan::detail {

using i128 = __int128;

// Round to nearest, halves away from zero, saturated; NaN gives 0.
std::int64_t round_us(double x);
// A 128-bit sum brought back into the 64-bit range.
std::int64_t clamp64(i128 v);

const zo_contracts::MediaAsset* find_asset(const std::vector<zo_contracts::MediaAsset>& assets, std::string_view id);
bool is_photo(const zo_contracts::MediaAsset& asset);

// Range / retime duration; the clip has a retime of positive duration.
double speed_ratio_raw(const zo_contracts::Clip& clip);
// The source a clip needs to last `t`: t, or r * t (at least 1) for a retimed clip.
std::int64_t needed_source_us(const zo_contracts::Clip& clip, std::int64_t t);
// Gives the clip the source it needs to last `t`, keeping its start unless the source's end
// forbids it, and sets a retime to `t`. False, nothing changed, when the source is too short.
bool trim_to(zo_contracts::Clip& clip, std::int64_t source_us, std::int64_t t);

}  // namespace zo_editor::plan::detail
