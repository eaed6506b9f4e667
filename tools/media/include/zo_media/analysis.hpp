#pragma once
// Analysis decode passes: ffmpeg decodes a video once, runs the analyses' filter chains and prints
// per-frame metadata, which is read back here into time-stamped points.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_media/process.hpp"

namespace zo_media {

class FfmpegBackend;

// The exact time of a metadata or showinfo line from its "pts:" field and the stream's time base:
// (num × pts × 1,000,000 + ⌊den / 2⌋) / den, truncated. Absent without a usable time base or pts,
// or when the value leaves the int64 range.
std::optional<std::int64_t> exact_time_us(std::string_view line, const std::optional<zo_contracts::Rational>& time_base);

namespace analysis {

// The result of one metadata chain: one point per frame, and ffmpeg's log at level info.
struct VideoMetadata {
  std::vector<zo_contracts::analysis::MetricPoint> points;
  std::string log;
};

// The grey-frame branch of the pass with frames: each frame is width × height luma bytes.
struct FrameTap {
  std::function<void(std::span<const std::uint8_t>)> sink;
  std::size_t width = 0;
  std::size_t height = 0;
  float fps = 0;
};

inline constexpr std::string_view kNormalisingChain =
    "setpts=PTS-STARTPTS,scale=640:640:force_original_aspect_ratio=decrease,format=yuv420p";

// The finite numbers that follow `key` on the log's lines, in line order.
std::vector<double> log_values(std::string_view log, std::string_view key);

// Points from the text printed by ffmpeg's metadata filter in print mode.
std::vector<zo_contracts::analysis::MetricPoint> metric_points(
    std::string_view text, const std::optional<zo_contracts::Rational>& time_base);

inline constexpr std::string_view kAnalysisLabel = "ffmpeg video analysis";

// One stoppable decode of the whole video through `chain`, the picture thrown away; `hardware`
// asks for VideoToolbox decoding. Both outputs in full.
zo_contracts::Result<ToolOutput> run_video_analysis(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                                    std::string_view chain, bool hardware);

// The decode of the analyses. This platform has no hardware decoder, so the software decode runs
// directly instead of a hardware attempt that could only fail first.
zo_contracts::Result<ToolOutput> analysis_with_fallback(const FfmpegBackend& backend,
                                                        const zo_contracts::MediaAsset& asset, std::string_view chain);

// One decode running `filter` on the normalised picture; the metadata is printed to standard output.
zo_contracts::Result<VideoMetadata> video_metadata(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                                   std::string_view filter);

// One decode split into two chains; the results belong to `first` and `second` in that order and
// carry the same log.
zo_contracts::Result<std::pair<VideoMetadata, VideoMetadata>> paired_video_metadata(
    const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset, std::string_view first, std::string_view second);

// As paired_video_metadata, with a third branch of small grey frames handed to `tap.sink` on the
// calling thread, in order, while the video decodes.
zo_contracts::Result<std::pair<VideoMetadata, VideoMetadata>> paired_video_metadata_with_frames(
    const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset, std::string_view first,
    std::string_view second, const FrameTap& tap);

}  // namespace analysis
}  // namespace zo_media
