#pragma once
// The cuts of a scene-cut pass: candidate frames grouped into clusters, each confirmed by comparing
// small grey frames just before and just after it, and the shots between the cuts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/ffmpeg_backend.hpp"

namespace zo_temporal {

// What the frames around a cluster say.
enum class ShotCheck { similar, different, failed };
using CutCheck = std::function<ShotCheck(std::int64_t start_us, std::int64_t end_us)>;

// The cut times, ascending: the best-scored candidate of each cluster whose check does not answer
// similar. Candidates score at least `threshold` (a point without a score scores 0) and lie at
// least a second from both ends.
std::vector<std::int64_t> cut_points(const std::vector<zo_contracts::analysis::MetricPoint>& points,
                                     std::int64_t duration_us, const CutCheck& check, double threshold);

// The shots between 0, the cuts and the duration, each with the first point time at or after its
// middle, else the last one before it but not before the shot's start, else its start.
std::vector<zo_contracts::analysis::Shot> shots(const std::vector<zo_contracts::analysis::MetricPoint>& points,
                                                std::vector<std::int64_t> cuts, std::int64_t duration_us);

// A cut thumbnail: 32 × 18 grey values, row by row.
inline constexpr std::uint32_t kThumbWidth = 32;
inline constexpr std::uint32_t kThumbHeight = 18;
inline constexpr std::uint32_t kFrameWidth = 160;
using CutThumbnail = std::vector<double>;

// Similar when the thumbnails correlate at 0.85 or more; when either is flat (a black frame),
// similar when their means are less than 8 grey levels apart.
ShotCheck compare_thumbnails(const CutThumbnail& a, const CutThumbnail& b);

// The thumbnail of the asset's frame at `time_us`, through "cut-check-{time}.jpg" in `output_dir`,
// removed again. A file that cannot be decoded gives the code "cut_check".
zo_contracts::Result<CutThumbnail> cut_thumbnail(const std::filesystem::path& output_dir,
                                                 const zo_media::FfmpegBackend& backend,
                                                 const zo_contracts::MediaAsset& asset, std::int64_t time_us);

// The thumbnail of a JPEG frame picture; a picture that cannot be decoded gives "cut_check".
zo_contracts::Result<CutThumbnail> picture_thumbnail(std::string_view jpeg);

// The check of one cluster: thumbnails at both times compared; failed when either cannot be taken.
ShotCheck same_shot(const std::filesystem::path& output_dir, const zo_media::FfmpegBackend& backend,
                    const zo_contracts::MediaAsset& asset, std::int64_t start_us, std::int64_t end_us);

// The check of one cluster from thumbnails taken by `thumbnail`, in the order start, end.
using ThumbnailSource = std::function<zo_contracts::Result<CutThumbnail>(std::int64_t time_us)>;
ShotCheck same_shot(const ThumbnailSource& thumbnail, std::int64_t start_us, std::int64_t end_us);

}  // namespace zo_temporal
