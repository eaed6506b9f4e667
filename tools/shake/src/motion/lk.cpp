// Every sum and step is single precision and runs in the stated order (rows top to bottom, pixels
// left to right); the build keeps floating-point contraction off, so results do not depend on the
// vector width the compiler picks.

#include "zo_shake/motion/lk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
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

  // The longest stretch [begin, end) whose taps are neighbours that advance by one pixel per
  // position (where no clamping or rounding breaks the pattern); empty when there is none.
  std::pair<std::size_t, std::size_t> run() const {
    const std::size_t n = i0.size();
    std::size_t best_b = 0, best_e = 0;
    for (std::size_t b = 0; b < n;) {
      if (i1[b] != i0[b] + 1) {
        ++b;
        continue;
      }
      std::size_t e = b + 1;
      while (e < n && i1[e] == i0[e] + 1 && i0[e] == i0[e - 1] + 1) ++e;
      if (e - b > best_e - best_b) {
        best_b = b;
        best_e = e;
      }
      b = e;
    }
    return {best_b, best_e};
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

// Work buffers of one estimate, reused across its steps.
struct Scratch {
  Taps tx[3], ty[3];       // offsets −1, 0, +1 of the shifted position on each axis
  std::vector<float> h[3];  // per row: the horizontal blend (1 − fx) × I(x0) + fx × I(x1) for tx[o]
  std::vector<float> ix, iy, it;
};

// The gradient sums of one step at shift (dx, dy) over the pixels 3 … side − 4 of both axes.
// A bilinear sample is the vertical blend of two rows' horizontal blends, and its x taps do not
// depend on the row; so each row is blended horizontally once per x offset, and the five samples
// of a pixel are vertical blends of those, bit for bit the same as sampling each one directly.
Sums step_sums(const Gray& p, const Gray& c, float dx, float dy, Scratch& k) {
  Sums s;
  const Span sx = inner(c.width, 3), sy = inner(c.height, 3);
  if (sx.count <= 0 || sy.count <= 0) return s;
  for (int o = 0; o < 3; ++o) {
    k.tx[o].build(sx.first, sx.count, dx, static_cast<float>(o - 1), c.width);
    k.ty[o].build(sy.first, sy.count, dy, static_cast<float>(o - 1), c.height);
  }
  const auto n = static_cast<std::size_t>(sx.count);
  const auto rows = static_cast<std::size_t>(sy.count);
  // Taps grow with the position, so the rows used lie between the first and the last tap.
  std::uint32_t lo = k.ty[0].i0[0], hi = k.ty[0].i1[rows - 1];
  for (int o = 1; o < 3; ++o) {
    lo = std::min(lo, k.ty[o].i0[0]);
    hi = std::max(hi, k.ty[o].i1[rows - 1]);
  }
  const std::uint64_t w = c.width;
  for (int o = 0; o < 3; ++o) {
    k.h[o].resize((hi - lo + 1) * n);
    const std::uint32_t* x0 = k.tx[o].i0.data();
    const std::uint32_t* x1 = k.tx[o].i1.data();
    const float* fx = k.tx[o].f.data();
    const auto [run_begin, run_end] = k.tx[o].run();
    for (std::uint32_t r = lo; r <= hi; ++r) {
      const float* src = c.data.data() + r * w;
      float* __restrict dst = k.h[o].data() + (r - lo) * n;
      for (std::size_t kx = 0; kx < run_begin; ++kx) dst[kx] = (1.0f - fx[kx]) * src[x0[kx]] + fx[kx] * src[x1[kx]];
      // Neighbouring pixels in order: plain loads the compiler can vectorise.
      const float* __restrict left = src + x0[run_begin] - run_begin;
      for (std::size_t kx = run_begin; kx < run_end; ++kx)
        dst[kx] = (1.0f - fx[kx]) * left[kx] + fx[kx] * left[kx + 1];
      for (std::size_t kx = run_end; kx < n; ++kx) dst[kx] = (1.0f - fx[kx]) * src[x0[kx]] + fx[kx] * src[x1[kx]];
    }
  }
  k.ix.resize(n);
  k.iy.resize(n);
  k.it.resize(n);
  float* __restrict ix = k.ix.data();
  float* __restrict iy = k.iy.data();
  float* __restrict it = k.it.data();
  auto row = [&](int o, std::uint32_t r) { return k.h[o].data() + (r - lo) * n; };
  for (std::size_t ky = 0; ky < rows; ++ky) {
    const Taps &ym = k.ty[0], &y0 = k.ty[1], &yp = k.ty[2];
    // S(x + dx ± 1, y + dy): rows of y + dy, blends of the x offsets ±1.
    const float* __restrict pa = row(2, y0.i0[ky]);
    const float* __restrict pb = row(2, y0.i1[ky]);
    const float* __restrict ma = row(0, y0.i0[ky]);
    const float* __restrict mb = row(0, y0.i1[ky]);
    // S(x + dx, y + dy ± 1) and S(x + dx, y + dy): the x offset 0 on the three row pairs.
    const float* __restrict ua = row(1, yp.i0[ky]);
    const float* __restrict ub = row(1, yp.i1[ky]);
    const float* __restrict da = row(1, ym.i0[ky]);
    const float* __restrict db = row(1, ym.i1[ky]);
    const float* __restrict ca = row(1, y0.i0[ky]);
    const float* __restrict cb = row(1, y0.i1[ky]);
    const float f0 = y0.f[ky], fu = yp.f[ky], fd = ym.f[ky];
    const float g0 = 1.0f - f0, gu = 1.0f - fu, gd = 1.0f - fd;
    const float* __restrict prow = p.data.data() + (static_cast<std::uint64_t>(sy.first) + ky) * w + sx.first;
    for (std::size_t kx = 0; kx < n; ++kx) {
      ix[kx] = ((g0 * pa[kx] + f0 * pb[kx]) - (g0 * ma[kx] + f0 * mb[kx])) * 0.5f;
      iy[kx] = ((gu * ua[kx] + fu * ub[kx]) - (gd * da[kx] + fd * db[kx])) * 0.5f;
      it[kx] = (g0 * ca[kx] + f0 * cb[kx]) - prow[kx];
    }
    // The sums in pixel order.
    for (std::size_t kx = 0; kx < n; ++kx) {
      s.gxx += ix[kx] * ix[kx];
      s.gyy += iy[kx] * iy[kx];
      s.gxy += ix[kx] * iy[kx];
      s.bx += ix[kx] * it[kx];
      s.by += iy[kx] * it[kx];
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
  Scratch scratch;
  float dx = 0, dy = 0;
  for (std::size_t l = pc.size() + 1; l-- > 0;) {
    const Gray& p = level_of(previous, pc, l);
    const Gray& c = level_of(current, cc, l);
    for (std::uint64_t it = 0; it < iterations; ++it) {
      const Sums s = step_sums(p, c, dx, dy, scratch);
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
  Taps& tx = scratch.tx[0];
  Taps& ty = scratch.ty[0];
  if (residual_rms(previous, current, 0.0f, 0.0f, tx, ty, before) && before > 0.001f) {
    residual_rms(previous, current, dx, dy, tx, ty, after);
    confidence = std::clamp(1.0f - after / before, 0.0f, 1.0f);
  }
  return {dx, dy, confidence};
}

}  // namespace zo_shake::motion::lk
