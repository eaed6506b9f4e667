// The camera path measures on hand-made motion series.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "zo_shake/trajectory.hpp"

namespace {

using zo_shake::motion::Motion;
namespace trajectory = zo_shake::trajectory;

std::vector<Motion> still(std::size_t n) { return std::vector<Motion>(n, Motion{0, 0, 1}); }

TEST(ShakeTrajectory, CumulativeStartsAtZero) {
  EXPECT_EQ(trajectory::cumulative({}), (std::vector<float>{0}));
  EXPECT_EQ(trajectory::cumulative({1, -2, 0.5f}), (std::vector<float>{0, 1, -1, -0.5f}));
}

TEST(ShakeTrajectory, LowpassReflectsTheEndsThroughTheEdgeSample) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Copy {
    const char* label;
    std::vector<float> in;
    float sigma;
  };
  const Copy copies[] = {{"empty", {}, 1.0f},
                         {"sigma 0", {1, 5, 2}, 0.0f},
                         {"negative sigma", {1, 5, 2}, -1.0f},
                         {"NaN sigma", {1, 5, 2}, nan}};
  for (const auto& c : copies) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(trajectory::lowpass(c.in, c.sigma), c.in);
  }

  // A single value and a constant series are their own smoothing.
  const std::vector<float> one = trajectory::lowpass({7}, 3.0f);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FLOAT_EQ(one[0], 7.0f);
  for (float v : trajectory::lowpass(std::vector<float>(9, 4.0f), 5.0f)) EXPECT_FLOAT_EQ(v, 4.0f);

  // sigma 0.3 gives radius 1. Index −1 reads 2 x(0) − x(1) and index n reads 2 x(n − 1) − x(n − 2).
  const float w1 = std::exp(-0.5f * (1.0f / 0.3f) * (1.0f / 0.3f));
  const float total = w1 + 1.0f + w1;
  const std::vector<float> y = trajectory::lowpass({0, 1, 0, 0, 3}, 0.3f);
  ASSERT_EQ(y.size(), 5u);
  EXPECT_NEAR(y[0], 0.0f, 1e-6);  // −1 and 1 either side of 0
  EXPECT_FLOAT_EQ(y[1], 1.0f / total);
  EXPECT_FLOAT_EQ(y[3], 3 * w1 / total);
  EXPECT_FLOAT_EQ(y[4], (3.0f + 6 * w1) / total);

  // A straight ramp stays straight up to both edges, also when the radius is longer than the
  // series and the reflections repeat (0, 1 reads as … −2 −1 0 1 2 3 …).
  struct Ramp {
    const char* label;
    std::size_t n;
    float sigma;
  };
  for (const Ramp& r : {Ramp{"radius 18 on 60 samples", 60, 6.0f}, Ramp{"radius 30 on 2 samples", 2, 10.0f},
                        Ramp{"radius 9 on 4 samples", 4, 3.0f}}) {
    SCOPED_TRACE(r.label);
    std::vector<float> ramp;
    for (std::size_t i = 0; i < r.n; ++i) ramp.push_back(3.0f * static_cast<float>(i) - 5.0f);
    const std::vector<float> smooth = trajectory::lowpass(ramp, r.sigma);
    ASSERT_EQ(smooth.size(), ramp.size());
    for (std::size_t i = 0; i < r.n; ++i) EXPECT_NEAR(smooth[i], ramp[i], 1e-3) << i;
  }
}

TEST(ShakeTrajectory, CrossingsNeedTheHysteresisToFlip) {
  struct Case {
    const char* label;
    std::vector<float> residuals;
    float eps;
    float expected;
  };
  const Case cases[] = {
      {"small values change nothing", {0.05f, 0.01f, -0.05f, 0.03f, 0.05f}, 0.04f, 2},
      {"within the band", {0.03f, -0.03f, 0.02f}, 0.04f, 0},
      {"first sign sets the state only", {-1, -2, -1}, 0.04f, 0},
      {"every flip counts", {1, -1, 1, -1}, 0.0f, 3},
      {"zero with eps 0 leaves the state", {1, 0, 1, 0, -1}, 0.0f, 1},
      {"empty", {}, 0.04f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(trajectory::crossings(c.residuals, c.eps), c.expected);
  }
}

TEST(ShakeTrajectory, WholeSecondsOnly) {
  struct Case {
    std::size_t motions;
    float fps;
    std::size_t seconds;
  };
  const Case cases[] = {{0, 20, 0}, {18, 20, 0}, {19, 20, 1}, {38, 20, 1}, {39, 20, 2},
                        {4, 5, 1},  {9, 5, 2},   {29, 29.97f, 1}, {0, 0.2f, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} motions at {} fps", c.motions, c.fps));
    const auto s = trajectory::analyze(still(c.motions), c.fps, 0.3f, 0.04f);
    EXPECT_EQ(s.swing_px.size(), c.seconds);
    EXPECT_EQ(s.move_px_per_s.size(), c.seconds);
    EXPECT_EQ(s.confidence.size(), c.seconds);
    EXPECT_EQ(s.crossings.size(), c.seconds);
  }
}

// A steady pan: the smoothed path follows it up to the reflected ends, so the swing is nil while
// the speed is the pan's; nothing reverses.
TEST(ShakeTrajectory, SteadyPanMovesWithoutSwing) {
  const std::vector<Motion> pan(99, Motion{2.0f, -1.0f, 0.8f});
  const auto s = trajectory::analyze(pan, 20, 0.3f, 0.04f);
  ASSERT_EQ(s.swing_px.size(), 5u);
  const float speed = 20.0f * std::sqrt(5.0f);
  for (std::size_t j = 0; j < 5; ++j) {
    SCOPED_TRACE(j);
    EXPECT_LT(s.swing_px[j], 0.05f);
    EXPECT_NEAR(s.move_px_per_s[j], speed, 0.1);
  }
  for (std::size_t j = 0; j < 5; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(s.crossings[j], 0.0f);
    EXPECT_FLOAT_EQ(s.confidence[j], 0.8f);
  }
}

// A pan of 3 px per source frame as the fps filter picks its frames for 20 samples a second: the
// retimed steps are even, the pan's speed over each sampling step; a duplicated pick of slower
// footage shares its step with the next.
TEST(ShakeTrajectory, RetimeEvensOutTheFpsFilterPicks) {
  struct Case {
    const char* label;
    double source_fps;
    std::vector<int> picks;  // the source frame of each analysis frame
    float step;              // the pan over 1/20 s, 0 for motions left as they are
  };
  const Case cases[] = {
      {"30 fps", 30, {0, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15}, 4.5f},
      {"24 fps", 24, {0, 1, 2, 4, 5, 6, 7, 8, 10, 11, 12}, 3.6f},
      {"25 fps", 25, {0, 1, 3, 4, 5, 6, 8, 9, 10, 11, 13}, 3.75f},
      {"50 fps", 50, {1, 3, 6, 8, 11, 13, 16, 18, 21, 23, 26}, 7.5f},
      {"29.97 fps", 30000.0 / 1001.0, {0, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15}, 3.0f * 30000.0f / 1001.0f / 20.0f},
      {"10 fps", 10, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5}, 1.5f},
      {"the sampling rate", 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
      {"no rate", 0, {0, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Motion> picked;
    for (std::size_t k = 0; k + 1 < c.picks.size(); ++k)
      picked.push_back({3.0f * static_cast<float>(c.picks[k + 1] - c.picks[k]), 0, static_cast<float>(k) / 10});
    const std::vector<Motion> retimed = trajectory::retime(picked, c.source_fps, 20);
    if (c.step == 0) {
      EXPECT_EQ(retimed, picked);
      continue;
    }
    ASSERT_EQ(retimed.size(), picked.size());
    for (std::size_t k = 0; k < retimed.size(); ++k) {
      SCOPED_TRACE(k);
      // The last step of slower footage lies past its last frame: taken along the step before.
      EXPECT_NEAR(retimed[k].dx, c.step, 1e-3);
      EXPECT_EQ(retimed[k].dy, 0.0f);
      EXPECT_EQ(retimed[k].confidence, picked[k].confidence);
    }
  }
}

// Back and forth by 4 px every two frames: the residual reverses about every second frame, and the
// swing is about the amplitude; the reversal count restarts in every second.
TEST(ShakeTrajectory, OscillationSwingsAndReverses) {
  std::vector<Motion> m;
  const float pattern[] = {4, -4, -4, 4};
  for (std::size_t k = 0; k < 59; ++k) m.push_back({pattern[k % 4], 0, 0.5f});
  const auto s = trajectory::analyze(m, 20, 0.3f, 0.04f);
  ASSERT_EQ(s.swing_px.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(j);
    EXPECT_GT(s.swing_px[j], 2.0f);
    EXPECT_GE(s.crossings[j], 8.0f);
    EXPECT_LE(s.crossings[j], 10.0f);
    EXPECT_NEAR(s.move_px_per_s[j], 0.0f, 5.0f);
  }
  // Confidence: the mean of the motions inside the second (the last second has 19).
  EXPECT_FLOAT_EQ(s.confidence[2], 0.5f);
}

}  // namespace
