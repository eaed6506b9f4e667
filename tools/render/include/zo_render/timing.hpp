#pragma once
// Output frames of a timeline clip: how many it covers and which source instant each shows. Exact
// integer arithmetic with 128-bit intermediates; pure functions.

#include <cstdint>

#include "zo_contracts/clip.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_render::timing {

// The output frame that starts nearest to t_us on the whole output's frame grid at num/den frames a
// second: (t num + den 500,000) / (den 1,000,000), truncated toward zero. Requires den > 0.
std::int64_t frame_at(std::int64_t t_us, std::uint32_t num, std::uint32_t den);

// The number of output frames the clip covers: frame_at(end) - frame_at(start), both ends on the
// same grid so that clips laid end to end share their boundary frames. An invalid profile gives
// invalid_profile; a count of 0 or less gives invalid_range
// "镜头区间未覆盖输出帧，请调整切点或输出帧率".
zo_contracts::Result<std::int64_t> clip_frames(const zo_contracts::Clip& clip,
                                               const zo_contracts::RenderProfile& profile);

// The source instant shown by output frame `frame_index` (0-based within the clip) at num/den frames
// a second: 0 for a photo; else source_in_us plus the frame's offset from the clip's first frame,
// mapped onto the source range when retimed, and never at or past source_out_us. Requires num > 0.
std::int64_t source_time(const zo_contracts::Clip& clip, std::int64_t frame_index, std::uint32_t num,
                         std::uint32_t den);

// Which decoded frame an output frame shows: the one nearest its source time `slot_us`, the earlier of
// two equally near, as ffmpeg's own rate conversion does. Walking the frames in order, the next frame
// (at `next_us`) takes over from the one shown so far (at `current_us`) once it is strictly nearer.
// Frame times may lie off their ideal instants by a container's ticks (whole milliseconds in
// Matroska, WebM and FLV): no tolerance is needed, since a frame at most half a frame off is still
// the nearest to its own output frame.
constexpr bool next_is_nearer(std::int64_t current_us, std::int64_t next_us, std::int64_t slot_us) {
  return static_cast<__int128>(next_us) - slot_us < static_cast<__int128>(slot_us) - current_us;
}

}  // namespace zo_render::timing
