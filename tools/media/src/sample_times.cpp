/*
 * Turns a sampling request into a sorted list of distinct times in microseconds, each inside the
 * source. The times come from the request's own list, else from the single time 0 for a still,
 * else from steps of the interval over a half-open span. The three paths meet in one sort, removal
 * of repeats and range check. A span is held to limit_for before its times are made, a list for a
 * moving source after its repeats are gone.
 */
#include "zo_media/sample_times.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace zo_media {

using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

ToolError invalid_sampling(std::string message) { return ToolError("invalid_sampling", std::move(message)); }

ToolError too_many(std::uint64_t count, std::uint64_t limit) {
  return invalid_sampling(fmt::format("抽帧数量超出上限：请求 {} 帧，最多 {} 帧", count, limit));
}

// How many times a request over `span_us` of the source may ask for: one per frame of the span
// (counting a frame at each end), never more than the fixed ceiling. Without a known frame rate
// only the ceiling holds.
std::uint64_t limit_for(const zo_contracts::MediaInfo& info, std::int64_t span_us) {
  const auto& rate = info.frame_rate;
  if (!rate || rate->num == 0 || rate->den == 0 || span_us <= 0) return kMaxSampleTimes;
  // The 128-bit product cannot overflow. 2 s at 30000/1001 gives 59 whole frames, plus one is 60.
  unsigned __int128 frames = static_cast<unsigned __int128>(span_us) * rate->num / rate->den / 1'000'000 + 1;
  return frames < kMaxSampleTimes ? static_cast<std::uint64_t>(frames) : kMaxSampleTimes;
}

}  // namespace

Result<std::vector<std::int64_t>> sample_times(const zo_contracts::MediaAsset& asset,
                                               const zo_contracts::SampleRequest& req) {
  // Holds even when the request lists its own times; a zero interval would divide by zero below.
  if (req.interval_us < 1 || req.max_width == 0 || req.max_height == 0)
    return std::unexpected(invalid_sampling("抽帧间隔和缩放尺寸必须为正"));
  const bool still = asset.info.kind == zo_contracts::MediaKind::image;
  const std::int64_t duration = asset.info.duration_us;
  std::vector<std::int64_t> times;
  if (req.timestamps_us) {
    // Bounds the raw list, repeats included, before it is copied.
    if (req.timestamps_us->size() > kMaxSampleTimes)
      return std::unexpected(too_many(req.timestamps_us->size(), kMaxSampleTimes));
    times = *req.timestamps_us;
  } else if (still) {
    times = {0};
  } else {
    const std::int64_t end = req.end_us.value_or(duration);
    if (!(0 <= req.start_us && req.start_us < end && end <= duration))
      return std::unexpected(invalid_sampling("抽帧需要有效的源区间"));
    // Counted before any time is made, so a tiny interval costs nothing.
    const std::uint64_t span = static_cast<std::uint64_t>(end - req.start_us);
    // Rounds up: a span of 10 with interval 4 gives 9 / 4 + 1 = 3, for offsets 0, 4 and 8.
    const std::uint64_t count = (span - 1) / static_cast<std::uint64_t>(req.interval_us) + 1;
    const std::uint64_t limit = limit_for(asset.info, end - req.start_us);
    if (count > limit) return std::unexpected(too_many(count, limit));
    times.reserve(count);
    for (std::int64_t t = req.start_us; t < end; t += req.interval_us) {
      times.push_back(t);
      // Stops before the next step would overflow.
      if (t > INT64_MAX - req.interval_us) break;
    }
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  // An empty list of requested times is refused too.
  bool out_of_range = times.empty();
  for (std::int64_t t : times) {
    if (still ? t != 0 : (t < 0 || t >= duration)) out_of_range = true;
  }
  if (out_of_range) return std::unexpected(invalid_sampling("请求时间必须位于原素材范围内"));
  if (req.timestamps_us && !still) {
    const std::uint64_t limit = limit_for(asset.info, duration);
    if (times.size() > limit) return std::unexpected(too_many(times.size(), limit));
  }
  return times;
}

}  // namespace zo_media
