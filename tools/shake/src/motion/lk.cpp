// Every sum and step is single precision and runs in the stated order (rows top to bottom, pixels
// left to right); the build keeps floating-point contraction off, so results do not depend on the
// vector width the compiler picks.

#include "zo_shake/motion/lk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "zo_contracts/numeric.hpp"

namespace zo_shake::motion::lk {

namespace {

using frame::Gray;

// The smallest side a pyramid level may have.
constexpr std::uint64_t kMinLevelSide = 16;

// Level 0 is the frame itself; each further level halves the last until one would drop below
// 16 pixels on a side or `levels` exist.
std::vector<Gray> coarser_levels(const Gray& g, std::uint64_t levels) {
  std::vector<Gray> out;
  const Gray* last = &g;
  while (out.size() + 1 < levels) {
    Gray next = last->downscale2();
    if (next.width < kMinLevelSide || next.height < kMinLevelSide) break;
    out.push_back(std::move(next));
    last = &out.back();
  }
  return out;
}

const Gray& level_of(const Gray& base, const std::vector<Gray>& coarser, std::size_t l) {
  return l == 0 ? base : coarser[l - 1];
}

// The bilinear taps of one axis at the positions (first + k + shift) + offset, k = 0 … count − 1:
// the two neighbouring indices clamped into the frame and the fraction of the unclamped position.
// A position's taps depend only on its own coordinate, so one table serves every row (or column).
struct Taps {
  std::vector<std::uint32_t> i0, i1;
  std::vector<float> f;

  void build(std::int64_t first, std::int64_t count, float shift, float offset, std::uint64_t size) {
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
    i0.resize(n);
    i1.resize(n);
    f.resize(n);
    const auto last = static_cast<std::int64_t>(size) - 1;
    for (std::size_t k = 0; k < n; ++k) {
      const float p = (static_cast<float>(first + static_cast<std::int64_t>(k)) + shift) + offset;
      const float fl = std::floor(p);
      // A diverging shift may leave the int64 range (or be NaN): saturate, the clamp does the rest.
      const auto base = zo_contracts::saturating_cast<std::int64_t>(fl);
      i0[k] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(base, 0, last));
      i1[k] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(base + (base < INT64_MAX ? 1 : 0), 0, last));
      f[k] = p - fl;
    }
  }
};

// S(image, x, y) from the taps of x (index kx of `tx`) and of y (index ky of `ty`).
inline float sample(const float* img, std::uint64_t w, const Taps& tx, std::size_t kx, const Taps& ty,
                    std::size_t ky) {
  const float fx = tx.f[kx], fy = ty.f[ky];
  const float* r0 = img + ty.i0[ky] * w;
  const float* r1 = img + ty.i1[ky] * w;
  const std::uint32_t x0 = tx.i0[kx], x1 = tx.i1[kx];
  return (1.0f - fy) * ((1.0f - fx) * r0[x0] + fx * r0[x1]) + fy * ((1.0f - fx) * r1[x0] + fx * r1[x1]);
}

// The inclusive range [margin, side − 1 − margin] as (first, count); count ≤ 0 when empty.
struct Span {
  std::int64_t first;
  std::int64_t count;
};
Span inner(std::uint64_t side, std::int64_t margin) {
  return {margin, static_cast<std::int64_t>(side) - 2 * margin};
}

struct Sums {
  float gxx = 0, gyy = 0, gxy = 0, bx = 0, by = 0;
};

// The gradient sums of one step at shift (dx, dy) over the pixels 3 … side − 4 of both axes.
Sums step_sums(const Gray& p, const Gray& c, float dx, float dy, Taps (&tx)[3], Taps (&ty)[3]) {
  Sums s;
  const Span sx = inner(c.width, 3), sy = inner(c.height, 3);
  if (sx.count <= 0 || sy.count <= 0) return s;
  // Offsets −1, 0, +1 of the shifted position on each axis.
  for (int o = 0; o < 3; ++o) {
    tx[o].build(sx.first, sx.count, dx, static_cast<float>(o - 1), c.width);
    ty[o].build(sy.first, sy.count, dy, static_cast<float>(o - 1), c.height);
  }
  const float* img = c.data.data();
  const std::uint64_t w = c.width;
  for (std::size_t ky = 0; ky < static_cast<std::size_t>(sy.count); ++ky) {
    const float* prow = p.data.data() + (static_cast<std::uint64_t>(sy.first) + ky) * w + sx.first;
    for (std::size_t kx = 0; kx < static_cast<std::size_t>(sx.count); ++kx) {
      const float ix = (sample(img, w, tx[2], kx, ty[1], ky) - sample(img, w, tx[0], kx, ty[1], ky)) * 0.5f;
      const float iy = (sample(img, w, tx[1], kx, ty[2], ky) - sample(img, w, tx[1], kx, ty[0], ky)) * 0.5f;
      const float it = sample(img, w, tx[1], kx, ty[1], ky) - prow[kx];
      s.gxx += ix * ix;
      s.gyy += iy * iy;
      s.gxy += ix * iy;
      s.bx += ix * it;
      s.by += iy * it;
    }
  }
  return s;
}

// Root mean square of S(current, x + dx, y + dy) − previous(x, y) over the pixels 4 … side − 5;
// absent when that region is empty.
bool residual_rms(const Gray& p, const Gray& c, float dx, float dy, Taps& tx, Taps& ty, float& rms) {
  const Span sx = inner(c.width, 4), sy = inner(c.height, 4);
  if (sx.count <= 0 || sy.count <= 0) return false;
  tx.build(sx.first, sx.count, dx, 0.0f, c.width);
  ty.build(sy.first, sy.count, dy, 0.0f, c.height);
  float sum = 0;
  const std::uint64_t w = c.width;
  for (std::size_t ky = 0; ky < static_cast<std::size_t>(sy.count); ++ky) {
    const float* prow = p.data.data() + (static_cast<std::uint64_t>(sy.first) + ky) * w + sx.first;
    for (std::size_t kx = 0; kx < static_cast<std::size_t>(sx.count); ++kx) {
      const float d = sample(c.data.data(), w, tx, kx, ty, ky) - prow[kx];
      sum += d * d;
    }
  }
  const float n = static_cast<float>(sx.count) * static_cast<float>(sy.count);
  rms = std::sqrt(sum / n);
  return true;
}

}  // namespace

Motion GlobalLk::estimate(const Gray& previous, const Gray& current) const {
  if (previous.width != current.width || previous.height != current.height || current.width == 0 ||
      current.height == 0 || previous.data.size() != previous.width * previous.height ||
      current.data.size() != current.width * current.height) {
    return {};
  }
  const std::vector<Gray> pc = coarser_levels(previous, levels);
  const std::vector<Gray> cc = coarser_levels(current, levels);
  Taps tx[3], ty[3];
  float dx = 0, dy = 0;
  for (std::size_t l = pc.size() + 1; l-- > 0;) {
    const Gray& p = level_of(previous, pc, l);
    const Gray& c = level_of(current, cc, l);
    for (std::uint64_t it = 0; it < iterations; ++it) {
      const Sums s = step_sums(p, c, dx, dy, tx, ty);
      const float det = s.gxx * s.gyy - s.gxy * s.gxy;
      // Also a NaN determinant ends the level without a step.
      if (!(std::fabs(det) >= 0.001f)) break;
      const float step_x = -(s.gyy * s.bx - s.gxy * s.by) / det;
      const float step_y = -(s.gxx * s.by - s.gxy * s.bx) / det;
      dx += step_x;
      dy += step_y;
      if (std::fabs(step_x) < 0.005f && std::fabs(step_y) < 0.005f) break;
    }
    if (l > 0) {
      dx *= 2.0f;
      dy *= 2.0f;
    }
  }
  // A shift that is not finite counts as too large.
  if (!(std::fabs(dx) <= max_shift) || !(std::fabs(dy) <= max_shift)) return {};

  float before = 0, after = 0;
  float confidence = 1.0f;
  if (residual_rms(previous, current, 0.0f, 0.0f, tx[0], ty[0], before) && before > 0.001f) {
    residual_rms(previous, current, dx, dy, tx[0], ty[0], after);
    confidence = std::clamp(1.0f - after / before, 0.0f, 1.0f);
  }
  return {dx, dy, confidence};
}

}  // namespace zo_shake::motion::lk
