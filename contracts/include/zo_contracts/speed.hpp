#pragma once
// The speed-change limits of "config/speed.json": how far a shot may be sped up or slowed down to
// fit its slot, and which footage may be slowed down at all.

#include "zo_contracts/json/record.hpp"

namespace zo_contracts {

struct SpeedConfig {
  double fill_min = 0.9;  // speed factors allowed when fitting a shot to its length
  double fill_max = 1.1;
  double slow_min = 0.5;  // slow-motion speeds
  double slow_max = 0.9;
  double slow_min_fps = 50.0;  // least source frame rate for slow motion; 0 sets no requirement

  // Footage qualifies for slow motion when its frame rate plus 0.01 reaches slow_min_fps.
  bool allows_slow_motion(double fps) const { return fps + 0.01 >= slow_min_fps; }

  friend bool operator==(const SpeedConfig&, const SpeedConfig&) = default;
};
ZO_RECORD(SpeedConfig, ZO_F(fill_min).def(), ZO_F(fill_max).def(), ZO_F(slow_min).def(), ZO_F(slow_max).def(),
          ZO_F(slow_min_fps).def())

// Whether the five limits are usable: fill_min in (0, 1], fill_max >= 1, slow_min and slow_max
// above 0 with slow_min <= slow_max, slow_min_fps >= 0, all finite.
bool valid(const SpeedConfig& c);

}  // namespace zo_contracts
