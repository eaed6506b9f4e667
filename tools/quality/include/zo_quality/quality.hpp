#pragma once
// The image-quality analysis of one asset: one ffmpeg pass with blackdetect and freezedetect on
// every frame and blurdetect and signalstats on at most one frame per second, turned into black,
// freeze, still, blur and exposure issues and written as the asset's "result.json".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/analysis/options.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"

namespace zo_quality {

inline constexpr std::string_view kAlgorithm = "quality-v2";

// Bounds on what a long or odd input can make the result hold. A result at a bound is still a
// valid result, only shorter. The pass yields about one metric point per second, so the point
// bound is a day of video; each kind of issue stops at its bound (black lines, frozen spans and
// each metric check, in their order).
inline constexpr std::size_t kMaxMetricPoints = 86'400;
inline constexpr std::size_t kMaxIssuesPerKind = 1'000;

// `invalid_analysis` "画质阈值无效" for options out of range; otherwise the pass's filter text:
// "blurdetect,signalstats" for a photo, the detectors with the options and the one-per-second
// select for a video.
zo_contracts::Result<std::string> filter(const zo_contracts::MediaAsset& asset,
                                         const zo_contracts::analysis::QualityOptions& options);

// Runs its own metadata pass, then analyze_metadata. `progress` hears the share of the pass's decode.
zo_contracts::Result<zo_contracts::analysis::AnalysisDocument> analyze(
    const zo_contracts::MediaAsset& asset, const zo_media::FfmpegBackend& backend,
    const zo_contracts::analysis::QualityOptions& options, std::string_view run_id,
    const std::filesystem::path& output_dir, const zo_contracts::ProgressSink& progress = {});

// The document from a pass already run with this analysis's filter text (alone or shared with
// another analysis): issues found, versions filled in, "result.json" written into `output_dir`.
// The freeze checks take their frames from the pass's `pictures` where they hold the frame a seek
// finds (freeze_thumbnail), and seek otherwise.
zo_contracts::Result<zo_contracts::analysis::AnalysisDocument> analyze_metadata(
    const zo_contracts::MediaAsset& asset, const zo_media::FfmpegBackend& backend,
    const zo_contracts::analysis::QualityOptions& options, std::string_view run_id,
    const std::filesystem::path& output_dir, zo_media::analysis::VideoMetadata metadata,
    const zo_media::analysis::FramePictures* pictures = nullptr);

}  // namespace zo_quality
