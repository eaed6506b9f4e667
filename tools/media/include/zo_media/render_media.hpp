#pragma once
// The encoding pieces every rendered output shares: the H.264 output arguments and the music chain.

#include <cstdint>
#include <string>
#include <string_view>

#include "zo_basics/process.hpp"
#include "zo_contracts/bgm/clip.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_media {

// The output encoding arguments of every H.264 output, appended to `cmd`, with the colour tags of
// the profile's size: BT.709 at 1280×720 or more in either side's sense (720 lines or 1280
// columns), BT.601 (SMPTE 170M) below; limited range. The pictures fed to it hold that colour.
void h264_output_args(zo_basics::Command& cmd, const zo_contracts::RenderProfile& profile);

// The music chain from input `label`, the song read with its in-point at 0 (add_sound_input), so
// that a graph ffmpeg sets up again where the song changes rate or layout goes on where the song
// has it: the used part of the song, gained, padded and cut to
// `duration_us`, faded in at its start and out where the music ends (the end of the used part, or
// `duration_us` when that comes first), ending in "[song]". A fade of length 0 is left out (afade
// takes d=0 as "unset" and would fade for a second).
zo_contracts::Result<std::string> bgm_filter(std::string_view label, const zo_contracts::bgm::BgmClip& clip,
                                             std::int64_t duration_us);

}  // namespace zo_media
