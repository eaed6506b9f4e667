#pragma once
// One global translation per frame pair by coarse-to-fine Lucas–Kanade, in single precision.

#include <cstdint>

#include "zo_shake/motion.hpp"

namespace zo_shake::motion::lk {

class GlobalLk final : public MotionEstimator {
 public:
  GlobalLk(std::uint64_t levels_, std::uint64_t iterations_, float max_shift_)
      : levels(levels_), iterations(iterations_), max_shift(max_shift_) {}

  // The translation from `previous` to `current`, refined from the coarsest pyramid level (a
  // level below 16 pixels on a side is not built) down to the frames themselves, at most
  // `iterations` Gauss–Newton steps per level. A shift beyond `max_shift` on either axis, or frames
  // of different sizes, give (0, 0) with confidence 0. The confidence is the share of the
  // frame difference that the shift removes.
  Motion estimate(const frame::Gray& previous, const frame::Gray& current) const override;

  std::uint64_t levels;      // the most pyramid levels
  std::uint64_t iterations;  // the most steps per level
  float max_shift;           // the largest accepted shift, pixels of the finest level
};

}  // namespace zo_shake::motion::lk
