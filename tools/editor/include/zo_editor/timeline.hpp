#pragma once
// The rules every stored, previewed or exported timeline obeys: one track, clips back to back in
// list order from 0, each clip within its asset, every time at most 2^53 - 1 microseconds.
// Pure functions; they read no files.

#include <cstdint>
#include <vector>

#include "zo_contracts/bgm/song.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_editor::timeline {

// Checks the output profile, then each clip in order (id, asset, start, range, end time); the
// first failure is returned.
zo_contracts::Result<void> validate(const zo_contracts::Timeline& timeline,
                                    const std::vector<zo_contracts::MediaAsset>& assets);

// Lays the clips back to back from 0 in list order. On failure the clips up to and including the
// bad one already carry their new starts; callers then drop the timeline.
zo_contracts::Result<void> reflow(zo_contracts::Timeline& timeline);

// The version a stored change gives the timeline: one more, invalid_version "版本溢出" instead of
// wrapping past 4,294,967,295.
zo_contracts::Result<std::uint32_t> next_version(std::uint32_t version);

// End of the last clip, from its stored start; 0 without clips.
std::int64_t duration(const zo_contracts::Timeline& timeline);

// A music clip against the song it plays, code invalid_bgm, in this order: it names the song; it
// lies within it (0 <= in_us < out_us <= duration_us + 50 ms); its gain is finite, -60 to +12 dB;
// its fades are not negative and fit into it together. The music component's clip check is this
// one: the store sits below the music component, which builds on it.
zo_contracts::Result<void> validate_bgm_clip(const zo_contracts::bgm::BgmClip& clip,
                                             const zo_contracts::bgm::BgmAsset& song);

// Checks the music clip against `song` (nullptr: the project has no song for it).
zo_contracts::Result<void> validate_bgm(const zo_contracts::Timeline& timeline, const zo_contracts::bgm::BgmAsset* song);

}  // namespace zo_editor::timeline
