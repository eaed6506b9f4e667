/*
 * Formats a microsecond time as minutes, seconds and tenths.
 */
#include "zo_creative_agent/clock_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zo_contracts/numeric.hpp"

namespace zo_creative_agent {

std::string clock_text(std::int64_t us) {
  // Rounding before the split lets it carry: 59'960'000 gives "1:00.0". Negative times count as 0,
  // and the saturating add avoids overflow near the maximum.
  const std::int64_t w = zo_contracts::saturating_add(std::max<std::int64_t>(us, 0), 50'000);
  return fmt::format("{}:{:02}.{}", w / 60'000'000, (w / 1'000'000) % 60, (w / 100'000) % 10);
}

}  // namespace zo_creative_agent
