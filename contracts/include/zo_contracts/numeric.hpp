#pragma once
// Number conversions that never reach undefined behaviour, and the plain decimal form of a float.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zo_contracts {

// x truncated toward zero into I, limited to I's range; NaN gives 0.
template <std::integral I>
constexpr I saturating_cast(double x) {
  if (std::isnan(x)) return 0;
  // The limits as doubles: max() + 1 is a power of two, so the comparison is exact.
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  if (x >= hi) return std::numeric_limits<I>::max();
  if (x <= lo) return std::numeric_limits<I>::min();
  return static_cast<I>(x);
}

// x rounded to the nearest integer (halves away from zero), then saturated as above.
template <std::integral I>
I saturating_round(double x) {
  return saturating_cast<I>(std::round(x));
}

// a + b and a − b limited to the int64 range: time arithmetic on values read from files.
constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}
constexpr std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

// A 128-bit sum or product (of lengths read from files) limited to the int64 range.
constexpr std::int64_t saturating_int64(__int128 v) {
  constexpr __int128 hi = std::numeric_limits<std::int64_t>::max(), lo = std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v > hi ? hi : v < lo ? lo : v);
}

// The shortest decimal text that reads back as v, never with an exponent and without a
// fractional part when whole: 2.0 is "2", 29.97 is "29.97", 1e-7 is "0.0000001".
std::string plain_number(double v);

// A decimal floating-point text as a standard float reader takes it: an optional sign, digits with
// an optional point and exponent (at least one digit), or inf/infinity/nan in any case; nothing
// around it. Too large reads as infinity, too small as zero.
std::optional<double> parse_f64(std::string_view s);

}  // namespace zo_contracts
