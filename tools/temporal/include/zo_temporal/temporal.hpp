#pragma once
// The scene-cut analysis of one video: scdet's scores from one ffmpeg pass, candidate frames
// grouped into clusters, each cluster confirmed by comparing small grey frames just before and
// just after it, and the shots between the cuts written as the asset's "result.json".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/analysis/options.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/progress.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_temporal/cuts.hpp"

namespace zo_temporal {

inline constexpr std::string_view kAlgorithm = "cuts-v2";
inline constexpr std::string_view kScoreKey = "lavfi.scd.score";

// Cuts keep a second from both ends of the video; candidates closer than a second to the previous
// one join its cluster; the check compares frames 0.2 s outside the cluster.
inline constexpr std::int64_t kEdgeUs = 1'000'000;
inline constexpr std::int64_t kClusterGapUs = 1'000'000;
inline constexpr std::int64_t kCheckMarginUs = 200'000;

// Bounds on what a long or odd video can make the analysis do and hold. The pass yields a point
// per frame, so past about an hour of 25 fps video `changes` is thinned evenly to kMaxChanges
// points, keeping the first and the last frame (readers take the last point as the end of the
// analysed frames); cuts are at least a second apart and stop at kMaxCuts (the last shot then
// runs to the end); clusters past kMaxCutChecks keep their cut without a check, as when a check
// fails.
inline constexpr std::size_t kMaxChanges = 100'000;
inline constexpr std::size_t kMaxCuts = 2'000;
inline constexpr std::size_t kMaxCutChecks = 1'000;

// At most `max` of the points (at least two kept when there are), evenly spread over their
// order, the first and the last always among them; fewer points are kept as they are.
std::vector<zo_contracts::analysis::MetricPoint> thin_points(std::vector<zo_contracts::analysis::MetricPoint> points,
                                                             std::size_t max);

// `invalid_analysis` "镜头变化阈值必须在 0 到 100 之间" unless 0 ≤ threshold ≤ 100; else
// "scdet=threshold=" and the threshold.
zo_contracts::Result<std::string> filter(const zo_contracts::analysis::TemporalOptions& options);

// Runs its own metadata pass (none for a photo) that also keeps the frame pictures of the cut
// checks, then analyze_metadata with them. `progress` hears the pass's share as it decodes.
zo_contracts::Result<zo_contracts::analysis::AnalysisDocument> analyze(
    const zo_contracts::MediaAsset& asset, const zo_media::FfmpegBackend& backend,
    const zo_contracts::analysis::TemporalOptions& options, std::string_view run_id,
    const std::filesystem::path& output_dir, const zo_contracts::ProgressSink& progress = {});

// The document from the points of a pass already run with this analysis's filter text: cuts,
// shots, versions, and "result.json" written into `output_dir`.
zo_contracts::Result<zo_contracts::analysis::AnalysisDocument> analyze_metadata(
    const zo_contracts::MediaAsset& asset, const zo_media::FfmpegBackend& backend,
    const zo_contracts::analysis::TemporalOptions& options, std::string_view run_id,
    const std::filesystem::path& output_dir, std::vector<zo_contracts::analysis::MetricPoint> points);

// The same, the cut checks taking their frames from `pictures` (made by the pass behind `points`
// at kFrameWidth) where they hold the frame a seek finds (FramePictures::standing_at); the checks
// seek where the pictures are null or hold no such frame.
zo_contracts::Result<zo_contracts::analysis::AnalysisDocument> analyze_metadata(
    const zo_contracts::MediaAsset& asset, const zo_media::FfmpegBackend& backend,
    const zo_contracts::analysis::TemporalOptions& options, std::string_view run_id,
    const std::filesystem::path& output_dir, std::vector<zo_contracts::analysis::MetricPoint> points,
    const zo_media::analysis::FramePictures* pictures);

}  // namespace zo_temporal
