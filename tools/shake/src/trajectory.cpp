// All arithmetic in single precision, in the stated order of summation.

#include "zo_shake/trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "zo_contracts/numeric.hpp"

namespace zo_shake::trajectory {

std::vector<float> cumulative(const std::vector<float>& values) {
  std::vector<float> out(values.size() + 1, 0.0f);
  for (std::size_t k = 0; k < values.size(); ++k) out[k + 1] = out[k] + values[k];
  return out;
}

std::vector<float> lowpass(const std::vector<float>& x, float sigma) {
  if (x.empty() || !(sigma > 0.0f)) return x;
  const int r = std::min(zo_contracts::saturating_cast<int>(std::ceil(3.0f * sigma)), kMaxLowpassRadius);
  std::vector<float> w(static_cast<std::size_t>(2 * r + 1));
  float total = 0;
  for (int k = -r; k <= r; ++k) {
    const float z = static_cast<float>(k) / sigma;
    const float v = std::exp(-0.5f * (z * z));
    w[static_cast<std::size_t>(k + r)] = v;
    total += v;
  }
  const auto n = static_cast<std::int64_t>(x.size());
  // Point reflection at both ends (index −k reads 2 x(0) − x(k), n − 1 + k reads 2 x(n − 1) −
  // x(n − 1 − k)), so a straight run stays straight up to the edge. Repeated, the reflections make
  // a series of period 2n − 2 that climbs by 2 (x(n − 1) − x(0)) each period.
  const std::int64_t period = 2 * n - 2;
  const float climb = period > 0 ? 2 * (x.back() - x.front()) : 0.0f;
  auto extended = [&](std::int64_t j) -> float {
    if (period <= 0) return x[0];
    std::int64_t turns = j / period;
    j %= period;
    if (j < 0) {
      j += period;
      --turns;
    }
    const float base = j < n ? x[static_cast<std::size_t>(j)] : 2 * x.back() - x[static_cast<std::size_t>(period - j)];
    return turns == 0 ? base : base + static_cast<float>(turns) * climb;
  };
  std::vector<float> y(x.size());
  for (std::int64_t i = 0; i < n; ++i) {
    float acc = 0;
    if (i >= r && i + r < n) {
      // Away from the ends no index needs mirroring.
      const float* xi = x.data() + (i - r);
      for (std::size_t k = 0; k < w.size(); ++k) acc += w[k] * xi[k];
    } else {
      for (int k = -r; k <= r; ++k) acc += w[static_cast<std::size_t>(k + r)] * extended(i + k);
    }
    y[static_cast<std::size_t>(i)] = acc / total;
  }
  return y;
}

std::vector<motion::Motion> retime(const std::vector<motion::Motion>& motions, double source_fps,
                                   double sample_fps) {
  if (motions.empty() || !std::isfinite(source_fps) || !(source_fps > 0) || !std::isfinite(sample_fps) ||
      !(sample_fps > 0) || source_fps == sample_fps)
    return motions;
  // The real time of each pick, in seconds from the first source frame; the epsilon keeps an exact
  // tie (a frame rounding to n + 1/2, which ffmpeg rounds up) out of slot n despite float error.
  const std::size_t points = motions.size() + 1;
  std::vector<double> t(points);
  for (std::size_t n = 0; n < points; ++n) {
    const double due = (static_cast<double>(n) + 0.5) * source_fps / sample_fps;
    const double pick = std::max(std::ceil(due - 1e-9 * std::max(due, 1.0)) - 1.0, 0.0);
    t[n] = pick / source_fps;
  }
  std::vector<double> px(points, 0.0), py(points, 0.0);
  for (std::size_t k = 0; k < motions.size(); ++k) {
    px[k + 1] = px[k] + motions[k].dx;
    py[k + 1] = py[k] + motions[k].dy;
  }
  // Knots at distinct times; a repeated pick (footage slower than the sampling) is one frame.
  std::vector<std::size_t> knots;
  for (std::size_t n = 0; n < points; ++n)
    if (knots.empty() || t[n] > t[knots.back()]) knots.push_back(n);
  if (knots.size() < 2) return motions;

  std::vector<double> qx(points), qy(points);
  std::size_t seg = 0;  // the knot pair [seg, seg + 1] in use
  for (std::size_t n = 0; n < points; ++n) {
    const double at = t[0] + static_cast<double>(n) / sample_fps;
    while (seg + 2 < knots.size() && t[knots[seg + 1]] <= at) ++seg;
    const std::size_t a = knots[seg], b = knots[seg + 1];
    const double f = (at - t[a]) / (t[b] - t[a]);
    qx[n] = px[a] + f * (px[b] - px[a]);
    qy[n] = py[a] + f * (py[b] - py[a]);
  }
  std::vector<motion::Motion> out(motions.size());
  for (std::size_t k = 0; k < motions.size(); ++k)
    out[k] = {static_cast<float>(qx[k + 1] - qx[k]), static_cast<float>(qy[k + 1] - qy[k]), motions[k].confidence};
  return out;
}

float crossings(std::span<const float> residuals, float eps) {
  int state = 0;
  float count = 0;
  for (const float r : residuals) {
    if (r > eps) {
      if (state < 0) count += 1.0f;
      state = 1;
    } else if (r < -eps) {
      if (state > 0) count += 1.0f;
      state = -1;
    }
  }
  return count;
}

SecondSeries analyze(const std::vector<motion::Motion>& motions, float fps, float sigma_s, float cross_eps_px) {
  SecondSeries out;
  std::vector<float> dxs(motions.size()), dys(motions.size());
  for (std::size_t k = 0; k < motions.size(); ++k) {
    dxs[k] = motions[k].dx;
    dys[k] = motions[k].dy;
  }
  const std::vector<float> X = cumulative(dxs), Y = cumulative(dys);
  const float sigma = sigma_s * fps;
  const std::vector<float> Xs = lowpass(X, sigma), Ys = lowpass(Y, sigma);
  std::vector<float> rx(X.size()), ry(Y.size());
  for (std::size_t i = 0; i < X.size(); ++i) {
    rx[i] = X[i] - Xs[i];
    ry[i] = Y[i] - Ys[i];
  }

  const std::size_t n = motions.size();
  const std::size_t points = n + 1;
  const auto H = static_cast<std::size_t>(std::max<std::int64_t>(zo_contracts::saturating_round<std::int64_t>(fps), 1));
  if (points < H) return out;
  const std::size_t seconds = points / H;
  out.swing_px.reserve(seconds);
  out.move_px_per_s.reserve(seconds);
  out.confidence.reserve(seconds);
  out.crossings.reserve(seconds);
  const float hf = static_cast<float>(H);
  const float steps = static_cast<float>(std::max<std::size_t>(H - 1, 1));
  for (std::size_t s = 0; s < seconds; ++s) {
    const std::size_t N = s * H, L = N + H;
    float sq = 0;
    for (std::size_t i = N; i < L; ++i) sq += rx[i] * rx[i] + ry[i] * ry[i];
    out.swing_px.push_back(std::sqrt(sq / hf));

    float path = 0;
    for (std::size_t i = N + 1; i < L; ++i) {
      const float mx = Xs[i] - Xs[i - 1], my = Ys[i] - Ys[i - 1];
      path += std::sqrt(mx * mx + my * my);
    }
    out.move_px_per_s.push_back(fps * path / steps);

    const std::size_t end = std::min(L, n);
    float conf = 0;
    for (std::size_t k = N; k < end; ++k) conf += motions[k].confidence;
    out.confidence.push_back(conf / static_cast<float>(std::max<std::size_t>(end > N ? end - N : 0, 1)));

    const std::span<const float> sx(rx.data() + N, H), sy(ry.data() + N, H);
    out.crossings.push_back(std::max(crossings(sx, cross_eps_px), crossings(sy, cross_eps_px)));
  }
  return out;
}

}  // namespace zo_shake::trajectory
