#pragma once
// Understanding windows of an asset and the sample times inside them. Pure: no file, no state;
// every time is in microseconds.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/options.hpp"

namespace zo_understanding {

using zo_contracts::Result;
using zo_contracts::analysis::TimeRange;

// Every window is one model call, every sample time one picture on disk: past these an asset is
// refused ("invalid_visual_options") instead of growing without limit. At the default options a
// ten-hour video needs about 1,200 windows and 18,000 frames.
inline constexpr std::size_t max_windows_per_asset = 10'000;
inline constexpr std::size_t max_sample_times_per_asset = 20'000;

// Consecutive windows of `window_us`, the last one clipped to the duration; a photo has the one
// window {0, 0}. Fails for a window length <= 0 (checked first, photos too) and for a video
// whose duration is <= 0.
Result<std::vector<TimeRange>> windows(const zo_contracts::MediaAsset& asset, std::int64_t window_us);

// Windows along the starts of the shot ranges: a cut closer than `min_window_us` to the previous
// kept boundary is dropped (its shot joins the next one, a short tail joins the last segment),
// and every segment longer than `window_us` is split into ceil(length / window_us) nearly equal
// parts. A photo, a duration <= 0 and a window length <= 0 go to `windows` and say `fixed`.
Result<std::pair<std::vector<TimeRange>, zo_contracts::visual::WindowStrategy>> scene_windows(
    const zo_contracts::MediaAsset& asset, const std::vector<TimeRange>& shots, std::int64_t window_us,
    std::int64_t min_window_us);

// Sample times from the camera's travel: 0, then the end of a shake second once the camera has
// travelled `travel_pct` percent since the last time and `min_interval_us` has passed, or
// whenever `max_interval_us` has passed; then every `max_interval_us` to the end. Never a time in
// the last second of the video. Strictly increasing. Fails past max_sample_times_per_asset.
Result<std::vector<std::int64_t>> movement_times(std::int64_t duration_us,
                                                 const std::vector<zo_contracts::analysis::ShakeSecond>& seconds,
                                                 std::int64_t min_interval_us, std::int64_t max_interval_us,
                                                 double travel_pct);

// The times at least `min_gap_us` away from every anchor, in their order.
std::vector<std::int64_t> apart_from(std::vector<std::int64_t> times, const std::vector<std::int64_t>& anchors,
                                     std::int64_t min_gap_us);

// Moves each time that lies in a blur range to the nearest multiple of `step_us` away (earlier
// first at equal distance, at most `max_shift_us`) that stays in the time's window and shot and
// out of every blur range; a time with no such place stays. Returns the times sorted and
// distinct, and how many were moved (merged ones included).
std::pair<std::vector<std::int64_t>, std::uint64_t> avoid_blur(std::vector<std::int64_t> times,
                                                               const std::vector<TimeRange>& windows,
                                                               const std::vector<TimeRange>& shots,
                                                               const std::vector<TimeRange>& blur,
                                                               std::int64_t step_us, std::int64_t max_shift_us);

}  // namespace zo_understanding
