// The gray frame reduction and the global translation estimate on synthetic frames in memory.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>

#include <fmt/format.h>

#include "zo_shake/frame.hpp"
#include "zo_shake/motion/lk.hpp"

namespace {

using zo_shake::frame::Gray;
using zo_shake::motion::Motion;
using zo_shake::motion::lk::GlobalLk;

// Pixels are stored row by row, and f receives the column first and then the row.
Gray make(std::uint64_t w, std::uint64_t h, const std::function<float(float, float)>& f) {
  Gray g;
  g.width = w;
  g.height = h;
  g.data.resize(w * h);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) g.data[y * w + x] = f(static_cast<float>(x), static_cast<float>(y));
  return g;
}

// A smooth texture with structure in both directions, values within 0 … 255.
float texture(float x, float y) {
  // The amplitudes add up to 110 at most, so values stay within 18 … 238 and nothing would need
  // clipping.
  return 128.0f + 50.0f * std::sin(0.21f * x + 0.05f * y) + 40.0f * std::cos(0.13f * y - 0.07f * x) +
         20.0f * std::sin(0.11f * x) * std::cos(0.17f * y);
}

// The formula is evaluated at the moved coordinates, so fractional shifts are exact without
// interpolation, and real content enters at the borders where a shifted bitmap would have gaps.
Gray textured(std::uint64_t w, std::uint64_t h, float dx = 0, float dy = 0) {
  // The content moved by (dx, dy): the pixel at (x, y) shows what was at (x − dx, y − dy).
  return make(w, h, [=](float x, float y) { return texture(x - dx, y - dy); });
}

Gray flat(std::uint64_t w, std::uint64_t h, float v) {
  return make(w, h, [=](float, float) { return v; });
}

TEST(ShakeGray, Downscale2AveragesBlocksAndDropsOddEdges) {
  struct Case {
    const char* label;
    Gray in;
    std::uint64_t w, h;
    std::vector<float> out;
  };
  // In the 3x3 case only 1, 2, 3 and 6 are averaged, 12 / 4 = 3; the 100s in the odd last column
  // and row would show in the result if they were read. A side of 1 halves to 0 and leaves no
  // data, while the other side is still halved.
  const Case cases[] = {
      {"3x3 keeps the top-left block", Gray{{1, 2, 100, 3, 6, 100, 100, 100, 100}, 3, 3}, 1, 1, {3.0f}},
      {"4x2 gives two blocks", Gray{{0, 4, 8, 8, 4, 0, 8, 8}, 4, 2}, 2, 1, {2.0f, 8.0f}},
      {"one row gives zero rows", Gray{{1, 2, 3, 4}, 4, 1}, 2, 0, {}},
      {"one column gives zero columns", Gray{{1, 2, 3, 4}, 1, 4}, 0, 2, {}},
      {"empty stays empty", Gray{{}, 0, 0}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Gray d = c.in.downscale2();
    EXPECT_EQ(d.width, c.w);
    EXPECT_EQ(d.height, c.h);
    EXPECT_EQ(d.data, c.out);
  }
}

TEST(ShakeGlobalLk, FindsAKnownShiftOfATexturedFrame) {
  // The last argument is the largest shift accepted, in pixels. Every case below stays under it;
  // the longest, (−9, 6), is about 10.8 px.
  const GlobalLk lk(3, 8, 14.0f);
  struct Case {
    float dx, dy;
  };
  const Case cases[] = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, -1.0f}, {0.4f, 0.3f},  {-2.5f, 1.25f},
                        {3.0f, -2.0f}, {-5.5f, -4.0f}, {7.0f, 3.5f}, {-9.0f, 6.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("shift ({}, {})", c.dx, c.dy));
    // The order is previous, then current: swapping the two would turn the sign of both shifts.
    const Motion m = lk.estimate(textured(160, 90), textured(160, 90, c.dx, c.dy));
    EXPECT_NEAR(m.dx, c.dx, 0.05);
    EXPECT_NEAR(m.dy, c.dy, 0.05);
    EXPECT_GT(m.confidence, 0.9f);
    EXPECT_LE(m.confidence, 1.0f);
  }
}

TEST(ShakeGlobalLk, ShiftsBeyondTheLimitGiveNoMotion) {
  struct Case {
    float max_shift, dx, dy;
    bool kept;
  };
  // The limit of 2 px is tried along each axis, and the last row shows that 6 px is found once the
  // limit allows it.
  const Case cases[] = {
      {2.0f, 1.5f, -1.0f, true},
      {2.0f, 3.0f, 0.0f, false},
      {2.0f, 0.0f, -3.0f, false},
      {14.0f, 6.0f, 0.0f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("max {} shift ({}, {})", c.max_shift, c.dx, c.dy));
    const Motion m = GlobalLk(3, 8, c.max_shift).estimate(textured(160, 90), textured(160, 90, c.dx, c.dy));
    if (c.kept) {
      EXPECT_NEAR(m.dx, c.dx, 0.05);
      EXPECT_NEAR(m.dy, c.dy, 0.05);
    } else {
      // A shift over the limit is dropped, not shortened to it. Confidence 0 sets it apart from a
      // picture that really stood still, which gives {0, 0, 1}.
      EXPECT_EQ(m, (Motion{0, 0, 0}));
    }
  }
}

TEST(ShakeGlobalLk, FlatAndDegenerateFramesGiveNoShift) {
  const GlobalLk lk(3, 8, 14.0f);
  struct Case {
    const char* label;
    Gray previous, current;
    Motion expected;
  };
  // A flat frame has no gradient to derive a shift from, so only the confidence varies: 1 when the
  // brightness agrees, 0 when it went from 90 to 100. At 6×6 there are no inner pixels to compare,
  // so even a jump from 10 to 200 leaves it at 1. Frames of different or zero size give 0.
  const Case cases[] = {
      {"identical textures", textured(64, 42), textured(64, 42), {0, 0, 1}},
      {"identical flat frames", flat(64, 42, 90), flat(64, 42, 90), {0, 0, 1}},
      {"flat frames of different brightness", flat(64, 42, 90), flat(64, 42, 100), {0, 0, 0}},
      {"brightness within the noise floor", flat(64, 42, 90), flat(64, 42, 90.0005f), {0, 0, 1}},
      {"too small for inner pixels", flat(6, 6, 10), flat(6, 6, 200), {0, 0, 1}},
      {"sizes that differ", textured(64, 42), textured(64, 40), {0, 0, 0}},
      {"empty frames", Gray{}, Gray{}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(lk.estimate(c.previous, c.current), c.expected);
  }
}

// Below 9 pixels a side the confidence region is empty (confidence 1), yet the 2×2 inner pixels of
// an 8×8 frame still move the estimate; a 16×16 frame is estimated on its own level only.
TEST(ShakeGlobalLk, SmallFramesStillGetAnEstimate) {
  const GlobalLk lk(3, 8, 14.0f);
  // The y² term makes the vertical slope differ from row to row. On a plain slanted plane all
  // gradients would be parallel, and the equations for dx and dy would have no single solution.
  auto ramp = [](float dx) { return make(8, 8, [=](float x, float y) { return 10.0f * (x - dx) + 3.0f * y * y; }); };
  const Motion tiny = lk.estimate(ramp(0), ramp(0.5f));
  EXPECT_NE(tiny.dx, 0.0f);
  EXPECT_EQ(tiny.confidence, 1.0f);

  const Motion one_level = lk.estimate(textured(16, 16), textured(16, 16, 0.5f, -0.5f));
  // So few pixels support the estimate that the tolerance is twice that of the 160×90 frames, and
  // the confidence bound is lower too.
  EXPECT_NEAR(one_level.dx, 0.5f, 0.1);
  EXPECT_NEAR(one_level.dy, -0.5f, 0.1);
  EXPECT_GT(one_level.confidence, 0.5f);
}

}  // namespace
