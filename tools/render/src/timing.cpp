#include "zo_render/timing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>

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

// The stamps' precision of the coarsest common clock (Matroska, WebM, FLV): a millisecond.
constexpr i128 kStampPrecisionUs = 1'000;

// A frame's time as `units` of 1/`per_us` µs: its place on the grid (a whole number of frames),
// exactly, when it lies within the grid's tolerance of it, else its own time.
struct GridTime {
  i128 units = 0;
  i128 per_us = 1;
};

GridTime on_grid(std::int64_t frame_us, const SourceGrid& grid) {
  if (grid.num == 0 || grid.den == 0) return {frame_us, 1};
  const i128 per_us = grid.num;
  const i128 step = i128{grid.den} * 1'000'000;
  const i128 units = i128{frame_us} * per_us;
  const i128 k = (units >= 0 ? units + step / 2 : units - step / 2) / step;
  const i128 off = units - k * step;
  if ((off < 0 ? -off : off) <= i128{grid.tolerance_us} * per_us) return {k * step, per_us};
  return {units, per_us};
}

// The expression of a frame's time `var` (in µs) at its place on the grid: the grid place (register
// 0 counts it; the test is exact in a double for some hundred hours) when within the tolerance,
// else its own.
std::string grid_expr(const SourceGrid& grid, std::string_view var) {
  if (grid.num == 0 || grid.den == 0) return std::string(var);
  const i128 step = i128{grid.den} * 1'000'000;
  return fmt::format("if(lte(abs({3}*{0}-st(0\\,round({3}*{0}/{1}))*{1})\\,{2})\\,ld(0)*{1}/{0}\\,{3})", grid.num,
                     static_cast<std::int64_t>(step), static_cast<std::int64_t>(i128{grid.tolerance_us} * grid.num),
                     var);
}

// stands_at for frame times in units of 1/per_us µs (both frames' alike), exactly.
bool stands_at_on_grid(const GridTime& frame, const std::optional<GridTime>& previous, std::int64_t time_us,
                       const std::optional<zo_contracts::Rational>& rate) {
  const i128 s = frame.per_us;
  const i128 after = frame.units - i128{time_us} * s;
  if (rate && rate->num > 0 && rate->den > 0 && !((after * 2 + s) * rate->num < i128{rate->den} * 1'000'000 * s))
    return false;
  return !previous || after * 2 < frame.units - previous->units;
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

SourceGrid source_grid(const std::optional<zo_contracts::Rational>& rate,
                       const std::optional<zo_contracts::Rational>& time_base) {
  if (!rate || rate->num == 0 || rate->den == 0) return {};
  i128 tolerance = kStampPrecisionUs / 2;
  if (time_base && time_base->num > 0 && time_base->den > 0)
    tolerance = std::max(tolerance, i128{time_base->num} * 500'000 / time_base->den);
  tolerance = std::min(tolerance, i128{rate->den} * 250'000 / rate->num);
  return SourceGrid{rate->num, rate->den, clamp64(tolerance)};
}

bool stands_by(const zo_contracts::Clip& clip, const SourceGrid& grid, std::int64_t frame_us, std::int64_t frame_index,
               std::uint32_t num, std::uint32_t den) {
  if (clip.is_photo()) return true;
  const GridTime t = on_grid(frame_us, grid);
  const i128 offset = t.units - i128{clip.source_in_us} * t.per_us;
  // Retimed, the offset on the timeline is offset × duration / range: compared without dividing.
  i128 scale = 1, range = 1;
  if (clip.retime && clip.retime->duration_us > 0 && clip.source_out_us > clip.source_in_us) {
    scale = clip.retime->duration_us;
    range = i128{clip.source_out_us} - clip.source_in_us;
  }
  return (offset * 2 + t.per_us) * scale * num < (i128{frame_index} * 2 + 1) * den * 1'000'000 * range * t.per_us;
}

std::string slot_filter(std::int64_t first_us, std::uint32_t num, std::uint32_t den, const SourceGrid& grid) {
  const std::string time = grid_expr(grid, "PTS");
  // The first slot it stands by: floor((2 offset + 1) num / (2 den 1,000,000) + 1/2), a tie (an
  // exact integer) the later slot; the margin keeps a tie that a double's rounding puts a hair
  // below it there, far below any offset whole microseconds and the grids can give.
  return fmt::format("setpts='floor((2*({}-({}))+1)*{}/{}+0.5000001)*{}/{}',fps={}/{}:start_time=0:round=near", time,
                     first_us, num, static_cast<std::int64_t>(i128{den} * 2'000'000),
                     static_cast<std::int64_t>(i128{den} * 1'000'000), num, num, den);
}

bool stands_at(std::int64_t frame_us, std::optional<std::int64_t> previous_us, std::int64_t time_us,
               const std::optional<zo_contracts::Rational>& rate) {
  std::optional<GridTime> previous;
  if (previous_us) previous = GridTime{*previous_us, 1};
  return stands_at_on_grid(GridTime{frame_us, 1}, previous, time_us, rate);
}

std::vector<std::optional<std::size_t>> standing_frames(const std::vector<std::int64_t>& frames_us,
                                                        const std::vector<std::int64_t>& times_us,
                                                        const std::optional<zo_contracts::Rational>& rate,
                                                        const SourceGrid& grid) {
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
    while (next < frames_us.size() &&
           stands_at_on_grid(on_grid(frames_us[next], grid), on_grid(frames_us[next - 1], grid), t, rate))
      ++next;
    out.emplace_back(next - 1);
  }
  return out;
}

std::string grid_registers(const SourceGrid& grid) {
  return fmt::format("st(1\\,{})*0+st(2\\,{})*0+", grid_expr(grid, "PTS"), grid_expr(grid, "PREV_INPTS"));
}

std::string stands_at_expr(std::int64_t time_us, const std::optional<zo_contracts::Rational>& rate) {
  // stands_at in doubles: a tie (an exact equality) waits, the margin keeping it there against a
  // double's rounding, far below any difference whole microseconds and the grids can give.
  std::string nominal;
  if (rate && rate->num > 0 && rate->den > 0)
    nominal = fmt::format("lt((2*(ld(1)-{})+1)*{}+0.000001,{})*", time_us, rate->num,
                          static_cast<std::int64_t>(i128{rate->den} * 1'000'000));
  return fmt::format("{}(isnan(PREV_INPTS)+lt(2*(ld(1)-{})+0.000001,ld(1)-ld(2)))", nominal, time_us);
}

}  // namespace zo_render::timing
