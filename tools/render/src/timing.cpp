#include "zo_render/timing.hpp"

#include <fmt/format.h>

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

bool stands_by(const zo_contracts::Clip& clip, std::int64_t frame_us, std::int64_t frame_index, std::uint32_t num,
               std::uint32_t den) {
  if (clip.is_photo()) return true;
  const i128 offset = i128{frame_us} - clip.source_in_us;
  // Retimed, the offset on the timeline is offset × duration / range: compared without dividing.
  i128 scale = 1, range = 1;
  if (clip.retime && clip.retime->duration_us > 0 && clip.source_out_us > clip.source_in_us) {
    scale = clip.retime->duration_us;
    range = i128{clip.source_out_us} - clip.source_in_us;
  }
  return (offset * 2 + 1) * scale * num < (i128{frame_index} * 2 + 1) * den * 1'000'000 * range;
}

std::string slot_filter(std::uint32_t num, std::uint32_t den) {
  return fmt::format("settb=1/2000000,setpts=PTS+1,fps={}/{}:start_time=0:round=near", num, den);
}

std::vector<std::optional<std::size_t>> standing_frames(const std::vector<std::int64_t>& frames_us,
                                                        const std::vector<std::int64_t>& times_us,
                                                        const std::optional<zo_contracts::Rational>& rate) {
  std::vector<std::optional<std::size_t>> out;
  out.reserve(times_us.size());
  // A frame that stands at a time stands at every later one, so the first frame that does not
  // stand only moves forward as the times rise.
  std::size_t next = 1;
  for (const std::int64_t t : times_us) {
    if (frames_us.empty()) {
      out.emplace_back();
      continue;
    }
    while (next < frames_us.size() && stands_at(frames_us[next], frames_us[next - 1], t, rate)) ++next;
    out.emplace_back(next - 1);
  }
  return out;
}

std::string stands_at_expr(std::int64_t time_us, const std::optional<zo_contracts::Rational>& rate) {
  // For whole microseconds a, (2 a + 1) num < den 1,000,000 holds exactly below the first a that
  // fails it: (den 1,000,000 - num) / (2 num), rounded up.
  std::string nominal;
  if (rate && rate->num > 0 && rate->den > 0) {
    const i128 twice = i128{rate->num} * 2;
    const i128 top = i128{rate->den} * 1'000'000 - rate->num;
    const i128 first_out = top >= 0 ? (top + twice - 1) / twice : -(-top / twice);
    nominal = fmt::format("lt(PTS-{},{})*", time_us, clamp64(first_out));
  }
  return fmt::format("{}(isnan(PREV_INPTS)+lt(2*(PTS-{}),PTS-PREV_INPTS))", nominal, time_us);
}

}  // namespace zo_render::timing
