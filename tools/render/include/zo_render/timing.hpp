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

// How far after an output frame's source time a decoded frame may read and still stand at it. In-points
// are frame times cut down to the microsecond and decoded times are rounded to the nearest one, so a
// frame exactly at its output frame can read up to 1 µs after it.
inline constexpr std::int64_t kFrameTimeSlackUs = 1;

// Whether the decoded frame at `frame_us` stands at or before the output frame at `slot_us` (its
// source_time), within the slack.
constexpr bool stands_at(std::int64_t frame_us, std::int64_t slot_us) {
  return frame_us <= slot_us || frame_us - slot_us <= kFrameTimeSlackUs;
}

}  // namespace zo_render::timing
