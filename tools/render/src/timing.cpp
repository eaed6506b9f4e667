#include "zo_render/timing.hpp"

#include <limits>

#include "zo_basics/render_profile_ext.hpp"

namespace zo_render::timing {
namespace {

using i128 = __int128;

constexpr std::int64_t clamp64(i128 v) {
  constexpr i128 hi = std::numeric_limits<std::int64_t>::max();
  constexpr i128 lo = std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v > hi ? hi : v < lo ? lo : v);
}

// t and the result as 128-bit values: t may be a start plus a length that passes 64 bits.
i128 frame_at_wide(i128 t_us, std::uint32_t num, std::uint32_t den) {
  return (t_us * num + i128{den} * 500'000) / (i128{den} * 1'000'000);
}

}  // namespace

std::int64_t frame_at(std::int64_t t_us, std::uint32_t num, std::uint32_t den) {
  return clamp64(frame_at_wide(t_us, num, den));
}

zo_contracts::Result<std::int64_t> clip_frames(const zo_contracts::Clip& clip,
                                               const zo_contracts::RenderProfile& profile) {
  if (auto ok = zo_basics::validate(profile); !ok) return std::unexpected(ok.error());
  const i128 length = clip.image_duration_us ? i128{*clip.image_duration_us}
                      : clip.retime          ? i128{clip.retime->duration_us}
                                             : i128{clip.source_out_us} - clip.source_in_us;
  const auto [num, den] = profile.frame_rate;
  const i128 start = clip.timeline_start_us;
  const i128 count = frame_at_wide(start + length, num, den) - frame_at_wide(start, num, den);
  if (count <= 0) {
    return std::unexpected(
        zo_contracts::ToolError("invalid_range", "镜头区间未覆盖输出帧，请调整切点或输出帧率"));
  }
  return clamp64(count);
}

std::int64_t source_time(const zo_contracts::Clip& clip, std::int64_t frame_index, std::uint32_t num,
                         std::uint32_t den) {
  if (clip.is_photo()) return 0;
  const i128 offset = (i128{frame_index} * den * 1'000'000 + num / 2) / num;
  // The clip maps a timeline offset onto its source range (retimed or not) and stops short of
  // source_out_us.
  return clip.source_time_us(clamp64(offset));
}

}  // namespace zo_render::timing
