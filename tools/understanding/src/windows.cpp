#include "zo_understanding/windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "zo_contracts/numeric.hpp"

namespace zo_understanding {

using zo_contracts::MediaAsset;
using zo_contracts::MediaKind;
using zo_contracts::ToolError;
using zo_contracts::analysis::ShakeSecond;
using zo_contracts::visual::WindowStrategy;

namespace {

// Wide enough for every product and difference of two 64-bit times.
using Wide = __int128;

constexpr std::int64_t kLastSecondUs = 1'000'000;
constexpr Wide kTimeEnd = static_cast<Wide>(std::numeric_limits<std::int64_t>::max()) + 1;

ToolError too_many_windows(Wide count) {
  return ToolError("invalid_visual_options", "理解窗口数量超出上限")
      .with_details(fmt::format("{} windows, at most {} per asset", static_cast<long long>(std::min<Wide>(
                                    count, std::numeric_limits<long long>::max())),
                                max_windows_per_asset));
}

const TimeRange* first_containing(const std::vector<TimeRange>& ranges, Wide t) {
  for (const auto& r : ranges)
    if (r.start_us <= t && t < r.end_us) return &r;
  return nullptr;
}

}  // namespace

Result<std::vector<TimeRange>> windows(const MediaAsset& asset, std::int64_t window_us) {
  if (window_us <= 0) return std::unexpected(ToolError("invalid_visual_options", "理解窗口时长必须为正"));
  if (asset.info.kind == MediaKind::image) return std::vector<TimeRange>{TimeRange{0, 0}};
  const std::int64_t d = asset.info.duration_us;
  if (d <= 0) return std::unexpected(ToolError("invalid_source", "视频时长无效"));
  const Wide count = (static_cast<Wide>(d) - 1) / window_us + 1;
  if (count > static_cast<Wide>(max_windows_per_asset)) return std::unexpected(too_many_windows(count));
  std::vector<TimeRange> out;
  out.reserve(static_cast<std::size_t>(count));
  std::int64_t s = 0;
  for (;;) {
    const std::int64_t e = zo_contracts::saturating_add(s, window_us);
    out.push_back({s, std::min(d, e)});
    s = std::min(d, e);
    if (e >= d) break;
  }
  return out;
}

Result<std::pair<std::vector<TimeRange>, WindowStrategy>> scene_windows(const MediaAsset& asset,
                                                                        const std::vector<TimeRange>& shots,
                                                                        std::int64_t window_us,
                                                                        std::int64_t min_window_us) {
  const auto fixed = [&]() -> Result<std::pair<std::vector<TimeRange>, WindowStrategy>> {
    auto w = windows(asset, window_us);
    if (!w) return std::unexpected(std::move(w).error());
    return std::pair{std::move(*w), WindowStrategy::fixed};
  };
  if (asset.info.kind == MediaKind::image) return fixed();
  const std::int64_t d = asset.info.duration_us;
  std::vector<std::int64_t> cuts;
  for (const auto& shot : shots)
    if (shot.start_us > 0 && shot.start_us < d) cuts.push_back(shot.start_us);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  if (d <= 0 || window_us <= 0) return fixed();

  std::vector<TimeRange> segments;
  std::int64_t kept = 0;
  const auto boundary = [&](std::int64_t b) {
    if (static_cast<Wide>(b) - kept >= min_window_us) {
      segments.push_back({kept, b});
      kept = b;
    }
  };
  for (const std::int64_t cut : cuts) boundary(cut);
  boundary(d);
  if (segments.empty()) segments.push_back({0, d});
  else if (kept < d) segments.back().end_us = d;

  // Count first: a tiny window length over a long video is refused before anything is allocated.
  Wide total = 0;
  for (const auto& seg : segments) total += (static_cast<Wide>(seg.end_us) - seg.start_us - 1) / window_us + 1;
  if (total > static_cast<Wide>(max_windows_per_asset)) return std::unexpected(too_many_windows(total));

  std::vector<TimeRange> out;
  out.reserve(static_cast<std::size_t>(total));
  for (const auto& seg : segments) {
    const Wide a = seg.start_us;
    const Wide len = static_cast<Wide>(seg.end_us) - seg.start_us;
    const Wide n = (len - 1) / window_us + 1;
    for (Wide i = 0; i < n; ++i)
      out.push_back({static_cast<std::int64_t>(a + i * len / n), static_cast<std::int64_t>(a + (i + 1) * len / n)});
  }
  return std::pair{std::move(out), WindowStrategy::scenes};
}

Result<std::vector<std::int64_t>> movement_times(std::int64_t duration_us, const std::vector<ShakeSecond>& seconds,
                                                 std::int64_t min_interval_us, std::int64_t max_interval_us,
                                                 double travel_pct) {
  const Wide d = duration_us;
  std::vector<std::int64_t> out{0};
  std::int64_t last = 0;
  double travel = 0.0;
  for (const auto& second : seconds) {
    const std::int64_t t = std::min(duration_us, second.range.end_us);
    const double speed = second.move_speed_pct_per_s > 0 ? second.move_speed_pct_per_s : 0.0;  // NaN too
    const double length_s = static_cast<double>(second.range.duration_us()) / 1e6;
    if (length_s > 0) travel += speed * length_s;
    if (d - t < kLastSecondUs || t <= last) continue;
    const Wide gap = static_cast<Wide>(t) - last;
    if (gap >= max_interval_us || (travel >= travel_pct && gap >= min_interval_us)) {
      out.push_back(t);
      last = t;
      travel = 0.0;
    }
  }
  if (max_interval_us < 1) return out;
  // The fill is counted before it is made, so a tiny interval cannot grow the list unbounded.
  const Wide room = d - kLastSecondUs - last;
  const Wide fill = room >= max_interval_us ? room / max_interval_us : 0;
  if (static_cast<Wide>(out.size()) + fill > static_cast<Wide>(max_sample_times_per_asset))
    return std::unexpected(ToolError("invalid_visual_options", "采样帧数量超出上限")
                               .with_details(fmt::format("at most {} sample times per asset",
                                                         max_sample_times_per_asset)));
  for (Wide i = 1; i <= fill; ++i) out.push_back(static_cast<std::int64_t>(last + i * max_interval_us));
  return out;
}

std::vector<std::int64_t> apart_from(std::vector<std::int64_t> times, const std::vector<std::int64_t>& anchors,
                                     std::int64_t min_gap_us) {
  if (anchors.empty()) return times;
  std::vector<std::int64_t> sorted = anchors;
  std::sort(sorted.begin(), sorted.end());
  const auto far_enough = [&](std::int64_t t) {
    // Only the nearest anchor on each side can be too close.
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), t);
    if (it != sorted.end() && static_cast<Wide>(*it) - t < min_gap_us) return false;
    if (it != sorted.begin() && static_cast<Wide>(t) - *std::prev(it) < min_gap_us) return false;
    return true;
  };
  std::erase_if(times, [&](std::int64_t t) { return !far_enough(t); });
  return times;
}

std::pair<std::vector<std::int64_t>, std::uint64_t> avoid_blur(std::vector<std::int64_t> times,
                                                               const std::vector<TimeRange>& windows,
                                                               const std::vector<TimeRange>& shots,
                                                               const std::vector<TimeRange>& blur,
                                                               std::int64_t step_us, std::int64_t max_shift_us) {
  std::uint64_t moved = 0;
  if (step_us > 0 && !blur.empty() && step_us <= max_shift_us) {
    const Wide k = step_us;
    const Wide steps = max_shift_us / k;
    for (auto& t : times) {
      if (!first_containing(blur, t)) continue;
      // Candidates must stay at or after 0 and inside the time's window and shot.
      Wide lo = 0, hi = kTimeEnd;
      for (const TimeRange* r : {first_containing(windows, t), first_containing(shots, t)}) {
        if (!r) continue;
        lo = std::max<Wide>(lo, r->start_us);
        hi = std::min<Wide>(hi, r->end_us);
      }
      // The first step on each side that lands outside every blur range. A candidate inside a
      // blur range jumps straight past it, so the search takes at most one turn per range
      // however small the step.
      std::optional<Wide> before;
      if (t - lo >= k) {
        const Wide last = std::min(steps, (t - lo) / k);
        for (Wide j = 1; j <= last;) {
          const TimeRange* b = first_containing(blur, t - j * k);
          if (!b) {
            before = j;
            break;
          }
          j = (t - b->start_us) / k + 1;
        }
      }
      std::optional<Wide> after;
      if (hi - 1 - t >= k) {
        const Wide first = t + k >= 0 ? 1 : (-static_cast<Wide>(t) + k - 1) / k;
        const Wide last = std::min(steps, (hi - 1 - t) / k);
        for (Wide j = first; j <= last;) {
          const TimeRange* b = first_containing(blur, t + j * k);
          if (!b) {
            after = j;
            break;
          }
          j = (b->end_us - static_cast<Wide>(t) + k - 1) / k;
        }
      }
      if (before && (!after || *before <= *after)) t = static_cast<std::int64_t>(t - *before * k);
      else if (after) t = static_cast<std::int64_t>(t + *after * k);
      else continue;
      ++moved;
    }
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return {std::move(times), moved};
}

}  // namespace zo_understanding
