#pragma once
// Civil-date arithmetic that cannot overflow.

#include <cstdint>
#include <limits>
#include <optional>

namespace zo_contracts {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar, for any 64-bit year,
// month and day (months and days outside their range roll over). Worked in 128 bits; absent when
// the count leaves the 64-bit range.
inline std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  using i128 = __int128;
  const i128 y = month <= 2 ? i128(year) - 1 : i128(year);
  const i128 era = (y >= 0 ? y : y - 399) / 400;
  const i128 yoe = y - era * 400;
  const i128 doy = (153 * (month > 2 ? i128(month) - 3 : i128(month) + 9) + 2) / 5 + day - 1;
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const i128 days = era * 146097 + doe - 719468;
  if (days < std::numeric_limits<std::int64_t>::min() || days > std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return static_cast<std::int64_t>(days);
}

}  // namespace zo_contracts
