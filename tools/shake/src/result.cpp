// The ShakeResult of a video: per-second measures from the trajectory, the shaking flags and the
// segments. Trajectory values are single precision; percentages are computed in double.

#include <algorithm>
#include <cstdint>

#include "zo_shake/result.hpp"
#include "zo_shake/trajectory.hpp"

namespace zo_shake::analysis {

namespace {

using zo_contracts::analysis::ShakeResult;
using zo_contracts::analysis::ShakeSecond;
using zo_contracts::analysis::ShakeSegment;
using zo_contracts::analysis::TimeRange;

constexpr std::int64_t kSecondUs = 1'000'000;

// Second j, cut at the media's end; a duration that does not reach past the second's start
// (unknown, or frames lying past it) leaves the whole second, so a range never ends before it
// starts.
TimeRange second_range(std::int64_t j, std::int64_t duration_us) {
  const std::int64_t start = j * kSecondUs;
  const std::int64_t next = start + kSecondUs;
  return {start, duration_us > start ? std::min(next, duration_us) : next};
}

}  // namespace

ShakeResult build_result(const zo_contracts::MediaAsset& asset, const zo_contracts::analysis::ShakeOptions& options,
                         std::uint64_t width, std::uint64_t height, const std::vector<motion::Motion>& motions) {
  // At least 1: the analysis size is never below 16, but a zero size must not divide by zero.
  const double long_side = static_cast<double>(std::max<std::uint64_t>({width, height, 1}));
  // Each step measured over its real time: the footage's frames seldom fall on the sampling's.
  const auto& rate = asset.info.frame_rate;
  const double source_fps =
      rate && rate->num > 0 && rate->den > 0 ? static_cast<double>(rate->num) / static_cast<double>(rate->den) : 0.0;
  const trajectory::SecondSeries series = trajectory::analyze(
      trajectory::retime(motions, source_fps, options.fps), static_cast<float>(options.fps),
      static_cast<float>(options.sigma_s), static_cast<float>(options.cross_eps_px));
  const auto s = static_cast<std::int64_t>(series.swing_px.size());

  const auto swing_threshold = static_cast<float>(options.min_swing_pct / 100.0 * long_side);
  const auto min_crossings = static_cast<float>(options.min_crossings);
  const std::int64_t half = options.window_seconds / 2;

  // Crossings are whole numbers far below 2^24 per window, so a prefix sum gives the same single
  // precision window sum as adding the seconds one by one.
  std::vector<double> prefix(static_cast<std::size_t>(s) + 1, 0.0);
  for (std::int64_t j = 0; j < s; ++j)
    prefix[static_cast<std::size_t>(j) + 1] = prefix[static_cast<std::size_t>(j)] + series.crossings[static_cast<std::size_t>(j)];

  ShakeResult out;
  out.algorithm = std::string(kAlgorithm);
  out.sample_fps = options.fps;
  out.analysis_width = static_cast<std::uint32_t>(std::min<std::uint64_t>(width, UINT32_MAX));
  out.analysis_height = static_cast<std::uint32_t>(std::min<std::uint64_t>(height, UINT32_MAX));
  out.applicable = s > 0;
  out.seconds.reserve(static_cast<std::size_t>(s));

  std::int64_t shaking_count = 0;
  for (std::int64_t j = 0; j < s; ++j) {
    const auto ju = static_cast<std::size_t>(j);
    const std::int64_t lo = std::max<std::int64_t>(j - half, 0);
    const std::int64_t hi = std::min<std::int64_t>(j + half, s - 1);
    const std::int64_t m = hi - lo + 1;
    const auto window_sum = static_cast<float>(prefix[static_cast<std::size_t>(hi) + 1] - prefix[static_cast<std::size_t>(lo)]);
    const bool shaking = s >= 2 && m >= 2 && series.swing_px[ju] >= swing_threshold &&
                         window_sum / static_cast<float>(m) >= min_crossings;
    shaking_count += shaking ? 1 : 0;

    ShakeSecond sec;
    sec.range = second_range(j, asset.info.duration_us);
    sec.swing_pct = static_cast<double>(series.swing_px[ju]) / long_side * 100.0;
    sec.crossings = static_cast<double>(series.crossings[ju]);
    sec.move_speed_pct_per_s = static_cast<double>(series.move_px_per_s[ju]) / long_side * 100.0;
    sec.confidence = static_cast<double>(series.confidence[ju]);
    sec.shaking = shaking;
    out.max_swing_pct = std::max(out.max_swing_pct, sec.swing_pct);
    out.seconds.push_back(sec);
  }

  // Every maximal run of shaking seconds is one segment, a run of one second included.
  for (std::size_t j = 0; j < out.seconds.size();) {
    if (!out.seconds[j].shaking) {
      ++j;
      continue;
    }
    std::size_t end = j;
    double swing = 0, crossings = 0, peak = 0;
    for (; end < out.seconds.size() && out.seconds[end].shaking; ++end) {
      swing += out.seconds[end].swing_pct;
      crossings += out.seconds[end].crossings;
      peak = std::max(peak, out.seconds[end].swing_pct);
    }
    const auto count = static_cast<double>(end - j);
    ShakeSegment seg;
    seg.range = {out.seconds[j].range.start_us, out.seconds[end - 1].range.end_us};
    seg.mean_swing_pct = swing / count;
    seg.peak_swing_pct = peak;
    seg.mean_crossings = crossings / count;
    seg.kind = "sustained_oscillation";
    out.segments.push_back(std::move(seg));
    j = end;
  }

  out.shaking_ratio = static_cast<double>(shaking_count) / static_cast<double>(std::max<std::int64_t>(s, 1));
  return out;
}

}  // namespace zo_shake::analysis
