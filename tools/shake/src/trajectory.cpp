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
  // Mirror without repeating the edge: period 2n − 2 (index −1 reads x(1), n reads x(n − 2)).
  const std::int64_t period = 2 * n - 2;
  auto mirror = [&](std::int64_t j) -> std::size_t {
    if (period <= 0) return 0;
    j %= period;
    if (j < 0) j += period;
    return static_cast<std::size_t>(j < n ? j : period - j);
  };
  std::vector<float> y(x.size());
  for (std::int64_t i = 0; i < n; ++i) {
    float acc = 0;
    if (i >= r && i + r < n) {
      // Away from the ends no index needs mirroring.
      const float* xi = x.data() + (i - r);
      for (std::size_t k = 0; k < w.size(); ++k) acc += w[k] * xi[k];
    } else {
      for (int k = -r; k <= r; ++k) acc += w[static_cast<std::size_t>(k + r)] * x[mirror(i + k)];
    }
    y[static_cast<std::size_t>(i)] = acc / total;
  }
  return y;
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
