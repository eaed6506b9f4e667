/*
 * Fits a source range to a timeline length and judges whether a shot may be slowed down. The fit
 * turns the target into the source length needed at the current speed, then takes the first remedy
 * that works: keep or cut the range, grow it for the slowest allowed speed, or use the whole
 * source and shorten the clip.
 */
#include "zo_speed/speed.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "zo_contracts/numeric.hpp"

namespace zo_speed {

using zo_contracts::saturating_round;

namespace {

// Every length below comes from input doubles; rounding saturates (NaN gives 0), never overflows.
std::int64_t round_us(double x) { return saturating_round<std::int64_t>(x); }

}  // namespace

zo_contracts::Result<FittedRange> fit(std::int64_t source_in_us, std::int64_t source_out_us,
                                      std::int64_t source_duration_us, std::int64_t target_us, double speed,
                                      double lower, double upper) {
  using zo_contracts::ToolError;
  // Infinity would pass the comparison upper >= 1, so isfinite has to refuse it.
  if (!std::isfinite(lower) || !std::isfinite(upper) || !(lower > 0.0 && lower <= 1.0) || !(upper >= 1.0))
    return std::unexpected(ToolError("invalid_speed", "变速范围无效：下限须在 0 到 1 之间，上限不小于 1"));
  if (!std::isfinite(speed) || !(speed > 0.0))
    return std::unexpected(ToolError("invalid_speed", "基准速度必须为正数"));
  if (target_us < 1 || source_in_us < 0 || source_out_us <= source_in_us || source_duration_us < 1)
    return std::unexpected(ToolError("invalid_range", "变速的源区间或目标时长无效"));

  const std::int64_t need = std::max<std::int64_t>(round_us(speed * static_cast<double>(target_us)), 1);
  // 0 <= source_in_us < source_out_us, so the span cannot overflow.
  const std::int64_t span = source_out_us - source_in_us;

  if (span >= need) {
    // source_in_us + need <= source_out_us here.
    if (span > round_us(upper * static_cast<double>(need))) return FittedRange{source_in_us, source_in_us + need, target_us};
    return FittedRange{source_in_us, source_out_us, target_us};
  }
  // With a need of 9,500,000 and lower 0.9, spans from 8,550,000 up are kept and simply play
  // slower.
  if (span >= round_us(lower * static_cast<double>(need))) return FittedRange{source_in_us, source_out_us, target_us};

  const double slowest = speed * lower;
  const std::int64_t need2 = std::max<std::int64_t>(round_us(slowest * static_cast<double>(target_us)), 1);
  if (source_duration_us >= need2) {
    // The start moves back only if the grown range would pass the source's end: with a source of
    // 20,000,000 and need2 of 8,550,000, a start at 15,000,000 becomes 11,450,000.
    const std::int64_t start = std::min(source_duration_us - need2, source_in_us);
    return FittedRange{start, start + need2, target_us};
  }
  // The source is at least 1 and shorter than need2, so need2 is above 1 and slowest cannot be 0
  // in this division.
  std::int64_t d = round_us(static_cast<double>(source_duration_us) / slowest);
  d = std::min(d, target_us);
  if (d < 1) d = 1;
  return FittedRange{0, source_duration_us, d};
}

std::optional<std::string> check_slow(bool is_photo, std::optional<double> frame_rate,
                                      const zo_contracts::SpeedConfig& config, double speed) {
  using zo_contracts::plain_number;
  if (is_photo) return "照片不能做慢动作，去掉 speed";
  if (!std::isfinite(speed) || speed < config.slow_min || speed > config.slow_max)
    return fmt::format("慢动作速度须在 {} 到 {} 之间，现在是 {}", plain_number(config.slow_min),
                       plain_number(config.slow_max), plain_number(speed));
  if (!frame_rate || !std::isfinite(*frame_rate) || !(*frame_rate > 0.0))
    return "这段素材的帧率未知，不能做慢动作，去掉 speed";
  // The slack lets 49.99 pass a minimum of 50.
  if (*frame_rate + 0.01 < config.slow_min_fps)
    return fmt::format("这段素材是 {} 帧/秒，慢动作只用于 {} 帧/秒及以上的素材，去掉 speed 或换一段高帧率素材",
                       plain_number(std::round(*frame_rate)), plain_number(config.slow_min_fps));
  return std::nullopt;
}

}  // namespace zo_speed
