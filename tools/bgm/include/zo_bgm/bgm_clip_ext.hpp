#pragma once
// The music clip of a timeline, made for a song with the standard fades and checked against it.

#include <cstdint>

#include "zo_contracts/bgm/clip.hpp"
#include "zo_contracts/bgm/song.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_bgm {

// Length of each fade of a new clip.
inline constexpr std::int64_t kStandardFadeUs = 500'000;

// A clip of [in_us, out_us) of `song` at `gain_db` with two standard fades, once it passes
// `validate`; else that refusal. A stretch shorter than the two fades together is refused.
zo_contracts::Result<zo_contracts::bgm::BgmClip> make_bgm_clip(const zo_contracts::bgm::BgmAsset& song,
                                                               std::int64_t in_us, std::int64_t out_us,
                                                               double gain_db);

// The clip against the song it plays (invalid_bgm, first failing test): it names the song; 0 <=
// in_us < out_us <= duration_us + 50 ms; the gain is finite, -60 to +12 dB; the fades are not
// negative and fit into the clip together. The one check of a music clip (the timeline rules call it).
zo_contracts::Result<void> validate(const zo_contracts::bgm::BgmClip& clip, const zo_contracts::bgm::BgmAsset& song);

}  // namespace zo_bgm
