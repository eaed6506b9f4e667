#include "zo_contracts/clip.hpp"

#include <cmath>
#include <limits>

namespace zo_contracts {

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> Clip::length_us() const {
  if (image_duration_us) return *image_duration_us;
  if (retime) return retime->duration_us;
  std::int64_t r = 0;
  if (__builtin_sub_overflow(source_out_us, source_in_us, &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> Clip::end_us() const {
  auto len = length_us();
  if (!len) return std::nullopt;
  return checked_add(timeline_start_us, *len);
}

std::int64_t retime_scale_us(std::int64_t range_us, std::int64_t t_us, std::int64_t duration_us) {
  if (range_us <= 0 || t_us <= 0 || duration_us <= 0) return 0;
  using u128 = unsigned __int128;
  const u128 p = static_cast<u128>(range_us) * static_cast<u128>(t_us);
  const u128 d = static_cast<u128>(duration_us);
  u128 q = p / d;
  if (2 * (p % d) >= d) ++q;  // p % d < d < 2^63, so doubling cannot overflow
  constexpr auto max = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
  return q > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(q);
}

std::int64_t Clip::source_time_us(std::int64_t t_us) const {
  if (is_photo()) return source_in_us;
  if (t_us < 0) t_us = 0;
  std::int64_t offset = t_us;
  if (retime && retime->duration_us > 0) {
    std::int64_t range = 0;
    if (__builtin_sub_overflow(source_out_us, source_in_us, &range) || range < 0) range = 0;
    offset = retime_scale_us(range, t_us, retime->duration_us);
  }
  // The last instant shown is source_out_us - 1; an empty range shows its start.
  const std::int64_t last = source_out_us > source_in_us ? source_out_us - 1 : source_in_us;
  auto t = checked_add(source_in_us, offset);
  if (!t || *t > last) return last;
  return *t;
}

std::optional<std::int64_t> retime_duration_us(std::int64_t range_us, double speed) {
  if (!std::isfinite(speed) || speed <= 0) return std::nullopt;
  const double d = std::round(static_cast<double>(range_us) / speed);  // halves away from zero
  if (!(d <= static_cast<double>(kMaxTimelineUs))) return std::nullopt;
  return d < 1 ? std::int64_t{1} : static_cast<std::int64_t>(d);
}

}  // namespace zo_contracts
