#pragma once
// The camera path of a video from its frame-to-frame motions, and its per-second measures.

#include <span>
#include <vector>

#include "zo_shake/motion.hpp"

namespace zo_shake::trajectory {

// One entry per whole second in each list (all four of equal length).
struct SecondSeries {
  std::vector<float> swing_px;       // RMS distance of the raw path from the smoothed one
  std::vector<float> move_px_per_s;  // speed of the smoothed path
  std::vector<float> confidence;     // mean motion confidence
  std::vector<float> crossings;      // hysteresis reversals of the residual (a whole number)

  friend bool operator==(const SecondSeries&, const SecondSeries&) = default;
};

// The running sum: n + 1 values for n, starting at 0.
std::vector<float> cumulative(const std::vector<float>& values);

// Smoothing radii are capped here: the analysis needs at most 3 × 2 s × 60 fps = 360 samples, and
// an outside caller's huge sigma must not make the weight table (or the work) unbounded.
inline constexpr int kMaxLowpassRadius = 4096;

// Gaussian smoothing with mirrored ends (the edge sample not repeated), sigma in samples; an
// empty input or a sigma that is not positive (NaN included) comes back unchanged.
std::vector<float> lowpass(const std::vector<float>& values, float sigma);

// Reversals of a residual series: a value above eps makes the state positive (one reversal when
// it was negative), one below −eps negative (one when it was positive); values in between change
// nothing. The state starts neutral.
float crossings(std::span<const float> residuals, float eps);

// Per whole second of `fps` samples (⌊round(fps)⌋ points, at least 1): the swing around the path
// smoothed with sigma_s seconds, the smoothed speed, the mean confidence and the reversals of the
// residual beyond ±cross_eps_px. A partial last second is dropped.
SecondSeries analyze(const std::vector<motion::Motion>& motions, float fps, float sigma_s, float cross_eps_px);

}  // namespace zo_shake::trajectory
