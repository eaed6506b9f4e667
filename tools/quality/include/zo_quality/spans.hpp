#pragma once
// The spans of ffmpeg's black and freeze detectors, read from the pass's log, and the check of each
// frozen span against small grey thumbnails of the video's frames.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/options.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"

namespace zo_quality {

// Seconds of the log as microseconds, halves away from zero, saturated.
std::int64_t log_seconds_us(double seconds);

// The range of a span as issues store it: never ending before it starts (a start past its end, as
// with detector times past the probed duration, is drawn back to the end).
zo_contracts::analysis::TimeRange ordered_range(std::int64_t start_us, std::int64_t end_us);

// One hard "black" issue per blackdetect line with both a start and an end, in log order, at most
// kMaxIssuesPerKind.
std::vector<zo_contracts::analysis::QualityIssue> black_issues(std::string_view log,
                                                               const zo_contracts::analysis::QualityOptions& options);

struct FrozenSpan {
  std::int64_t start_us = 0;
  std::int64_t end_us = 0;

  friend bool operator==(const FrozenSpan&, const FrozenSpan&) = default;
};

// The k-th freeze start with the k-th freeze end, or the duration when the log has no k-th end;
// at most kMaxIssuesPerKind spans.
std::vector<FrozenSpan> frozen_spans(std::string_view log, std::int64_t duration_us);

// A grey thumbnail, row by row.
using Thumbnail = std::vector<std::uint8_t>;
using ThumbnailAt = std::function<zo_contracts::Result<Thumbnail>(std::int64_t time_us)>;

enum class SpanKind { freeze, still, none };

// Thumbnails of a frozen span's check: 64 pixels wide, frames taken at most 160 pixels wide, no
// later than 50 ms before the end of the video; the probe compares 0.5 s windows; the stillness
// samples come every 10 s and a mean grey difference of 2 counts as change.
inline constexpr std::uint32_t kThumbnailWidth = 64;
inline constexpr std::uint32_t kFrameWidth = 160;
// A frame of absurd proportions keeps its thumbnail within this many rows.
inline constexpr std::uint32_t kMaxThumbnailRows = 4'096;
inline constexpr std::int64_t kEndMarginUs = 50'000;
inline constexpr std::int64_t kProbeUs = 500'000;
inline constexpr std::int64_t kStillStepUs = 10'000'000;
inline constexpr double kChangeLevel = 2.0;
// Two thumbnails of the probe show the same picture when byte for byte equal or, after lossy
// coding, when their mean grey difference stays below this. Measured on libx264 (crf 23–35, key
// frames every 10–250 frames, 180p–1080p, with and without grain): thumbnails of one cloned
// picture differ by at most 0.02 inside the spans freezedetect reports and by at most 0.67 across
// a whole clone, while moving footage differs by 1.8 or more over 0.1 s at 30 fps. Half the
// change level keeps room for a still between the two.
inline constexpr double kFreezeLevel = 1.0;
// A span longer than ten minutes is sampled over its first ten minutes: stillness there makes it
// a still.
inline constexpr std::size_t kMaxStillSamples = 62;
// Thumbnails taken for one analysis; once spent, the remaining spans count as freezes, as when a
// thumbnail cannot be taken.
inline constexpr std::size_t kMaxThumbnails = 512;

// Freeze when the span's frames repeat (within kFreezeLevel) at its start and its middle, or when a
// thumbnail cannot be taken; still when every stillness sample stays within the change level of
// the first frame; none otherwise. The stillness samples at the span's end are taken half a second
// inside it (no earlier than its middle), since freezedetect ends a span on its first changed
// frame; a span that runs to the end of the video is sampled 50 ms before that end. `thumbnail_at` is called with times already limited to the video.
SpanKind classify_span(const FrozenSpan& span, std::int64_t duration_us, const ThumbnailAt& thumbnail_at);

// The thumbnail of the asset's frame at `time_us`: the pass's picture of it where `pictures` (when
// given) holds the frame a seek finds (FramePictures::standing_at at kFrameWidth), else a seek
// through "freeze-check-{time}.jpg" in `output_dir` (made with its parents), which is removed
// again. A picture that cannot be decoded gives the code "freeze_check".
zo_contracts::Result<Thumbnail> freeze_thumbnail(const zo_contracts::MediaAsset& asset,
                                                 const zo_media::FfmpegBackend& backend,
                                                 const std::filesystem::path& output_dir, std::int64_t time_us,
                                                 const zo_media::analysis::FramePictures* pictures = nullptr);

}  // namespace zo_quality
