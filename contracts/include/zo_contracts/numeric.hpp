#pragma once
// Number conversions that never reach undefined behaviour, and the plain decimal form of a float.

#include <cmath>
#include <concepts>
#include <limits>
#include <string>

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

// The shortest decimal text that reads back as v, never with an exponent and without a
// fractional part when whole: 2.0 is "2", 29.97 is "29.97", 1e-7 is "0.0000001".
std::string plain_number(double v);

}  // namespace zo_contracts
