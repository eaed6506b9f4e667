#pragma once
// Frame-to-frame motion: the translation of the whole picture and how well it explains the change.

#include "zo_shake/frame.hpp"

namespace zo_shake::motion {

// Pixels of the frames' size: positive dx when the content moved right from the previous frame to
// the current one, positive dy when it moved down. confidence in [0, 1].
struct Motion {
  float dx = 0;
  float dy = 0;
  float confidence = 0;

  friend bool operator==(const Motion&, const Motion&) = default;
};

class MotionEstimator {
 public:
  virtual ~MotionEstimator() = default;
  // Both frames of the same size, at least 1×1.
  virtual Motion estimate(const frame::Gray& previous, const frame::Gray& current) const = 0;
};

}  // namespace zo_shake::motion
