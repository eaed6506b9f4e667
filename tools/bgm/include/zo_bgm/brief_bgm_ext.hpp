#pragma once
// What a plan cuts on: the usable cues of its music, the cue grid and the typical cue step. All
// times are microseconds counted from the start of the used range (`in_us`). Pure functions.

#include <cstdint>
#include <optional>
#include <vector>

#include "zo_contracts/bgm/brief.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_bgm {

// The spacing every caller asks the usable cues for; the cue grid uses it itself.
inline constexpr std::int64_t kCueSpacingUs = 1'500'000;
// Relaxing the gap stops here.
inline constexpr std::int64_t kMinCueGapUs = 300'000;

// The used range: 0 <= in_us < out_us, else invalid_brief "背景音乐的起止点无效".
zo_contracts::Result<void> validate(const zo_contracts::bgm::BriefBgm& bgm);

// The cues kept so that each lies at least `gap_us` from both ends of [0, span_us] and from every
// other kept cue. Beats are taken in list order, each at least the gap after the last one taken;
// accents strongest first (ties in list order), the result ascending. Never fails.
std::vector<std::int64_t> thin_cues(const std::vector<zo_contracts::bgm::CuePoint>& cues,
                                    zo_contracts::bgm::CueKind kind, std::int64_t span_us, std::int64_t gap_us);

// The cues thinned with a gap of 9/10 of `spacing_us`; while none survives the gap shrinks to 3/4
// of itself, down to 300 ms, which is tried last. Ascending.
std::vector<std::int64_t> usable(const zo_contracts::bgm::BriefBgm& bgm, std::int64_t spacing_us);

// 0, the usable cues at the standard spacing, and the span, without repeated neighbours.
std::vector<std::int64_t> cue_grid(const zo_contracts::bgm::BriefBgm& bgm);

// The median distance between neighbouring grid points (the upper middle one for an even count);
// nothing when the grid has no usable cue (fewer than three points).
std::optional<std::int64_t> cue_step_us(const zo_contracts::bgm::BriefBgm& bgm);

}  // namespace zo_bgm
