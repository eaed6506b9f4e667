/*
 * Checks the lowest frame rate at which SpeedConfig allows slow motion, by default and with the
 * limit at zero.
 */
#include <gtest/gtest.h>

#include "zo_contracts/speed.hpp"

namespace {
using namespace zo_contracts;

TEST(SpeedConfig, SlowMotionNeedsTheFrameRate) {
  const SpeedConfig c;
  EXPECT_TRUE(c.allows_slow_motion(50.0));
  // The default limit lies above 49.98 and no higher than 49.99.
  EXPECT_TRUE(c.allows_slow_motion(49.99));
  EXPECT_FALSE(c.allows_slow_motion(49.98));
  EXPECT_TRUE(SpeedConfig{.slow_min_fps = 0}.allows_slow_motion(0.0));
}

}  // namespace
