#include "zo_contracts/speed.hpp"

#include <cmath>

namespace zo_contracts {

bool valid(const SpeedConfig& c) {
  auto finite = [](double v) { return std::isfinite(v); };
  return finite(c.fill_min) && c.fill_min > 0 && c.fill_min <= 1 &&  //
         finite(c.fill_max) && c.fill_max >= 1 &&                    //
         finite(c.slow_min) && c.slow_min > 0 &&                     //
         finite(c.slow_max) && c.slow_max > 0 && c.slow_min <= c.slow_max &&
         finite(c.slow_min_fps) && c.slow_min_fps >= 0;
}

}  // namespace zo_contracts
