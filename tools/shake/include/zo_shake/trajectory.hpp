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

// Gaussian smoothing with point-reflected ends (the edge sample not repeated: index −1 reads
// 2 x(0) − x(1)), so a straight ramp comes back straight; sigma in samples; an empty input or a
// sigma that is not positive (NaN included) comes back unchanged.
std::vector<float> lowpass(const std::vector<float>& values, float sigma);

// The analysis frames are picked by ffmpeg's fps filter: slot n takes the latest source frame i
// with round(i × sample_fps / source_fps) ≤ n, so from 30 fps footage at 20 the picks are frames
// 0, 2, 3, 5, 6 … and the steps between them alternate one and two source frames. `retime` places
// the camera path at the picks' real times and reads it back every 1 / sample_fps from the first
// pick (linearly between picks, along the last step past the last one): the motions of an even
// sampling, each keeping its confidence. A source rate that is not positive or finite, or equal
// to the sample rate, leaves the motions as they are.
std::vector<motion::Motion> retime(const std::vector<motion::Motion>& motions, double source_fps, double sample_fps);

// Reversals of a residual series: a value above eps makes the state positive (one reversal when
// it was negative), one below −eps negative (one when it was positive); values in between change
// nothing. The state starts neutral.
float crossings(std::span<const float> residuals, float eps);

// Per whole second of `fps` samples (⌊round(fps)⌋ points, at least 1): the swing around the path
// smoothed with sigma_s seconds, the smoothed speed, the mean confidence and the reversals of the
// residual beyond ±cross_eps_px. A partial last second is dropped.
SecondSeries analyze(const std::vector<motion::Motion>& motions, float fps, float sigma_s, float cross_eps_px);

}  // namespace zo_shake::trajectory
