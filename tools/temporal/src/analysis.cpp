/*
 * Turns the per-frame scene scores of one ffmpeg pass into the stored temporal document. Control
 * runs from the threshold check through the metadata pass to the cuts, the shots and the thinned
 * change list, and ends with the document written to disk. The point list is handed along by move,
 * so the steps that read all of it come before the one that consumes it. A photo takes the same
 * route with no points and a default result.
 */
#include <algorithm>

#include "zo_basics/analysis_document_ext.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/analysis.hpp"
#include "zo_temporal/temporal.hpp"

namespace zo_temporal {

using zo_contracts::Result;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::AnalysisTool;
using zo_contracts::analysis::MetricPoint;
using zo_contracts::analysis::TemporalOptions;
using zo_contracts::analysis::TemporalResult;

std::vector<MetricPoint> thin_points(std::vector<MetricPoint> points, std::size_t max) {
  const std::size_t n = points.size();
  max = std::max<std::size_t>(max, 2);
  if (n <= max) return points;
  // The k-th kept point is the one at k × (n − 1) / (max − 1), rounded down: 0 first, n − 1 last,
  // strictly increasing since n > max. Moved forward in place.
  for (std::size_t k = 0; k < max; ++k) {
    // With n = 5 and max = 3 the kept indices are 0, 1 × 4 / 2 = 2 and 2 × 4 / 2 = 4. The product
    // is taken in 128 bits so that it can't overflow before the division.
    const auto i = static_cast<std::size_t>(static_cast<unsigned __int128>(k) * (n - 1) / (max - 1));
    // Since i is never below k, the source slot has not been overwritten yet; the test avoids
    // moving a point onto itself.
    if (i != k) points[k] = std::move(points[i]);
  }
  points.resize(max);
  return points;
}

Result<std::string> filter(const TemporalOptions& options) {
  ZO_TRY(options.validate());
  return "scdet=threshold=" + zo_contracts::plain_number(options.scene_threshold);
}

Result<AnalysisDocument> analyze(const zo_contracts::MediaAsset& asset, const zo_media::FfmpegBackend& backend,
                                 const TemporalOptions& options, std::string_view run_id,
                                 const std::filesystem::path& output_dir) {
  auto text = ZO_TRY(filter(options));
  std::vector<MetricPoint> points;
  if (asset.info.kind != zo_contracts::MediaKind::image) {
    points = ZO_TRY(zo_media::analysis::video_metadata(backend, asset, text)).points;
  }
  return analyze_metadata(asset, backend, options, run_id, output_dir, std::move(points));
}

Result<AnalysisDocument> analyze_metadata(const zo_contracts::MediaAsset& asset, const zo_media::FfmpegBackend& backend,
                                          const TemporalOptions& options, std::string_view run_id,
                                          const std::filesystem::path& output_dir, std::vector<MetricPoint> points) {
  // Callers can come here without analyze, so the threshold is checked again, before any check
  // frame or document is written. The text itself is not needed.
  ZO_TRY(filter(options));
  TemporalResult result;
  if (asset.info.kind == zo_contracts::MediaKind::image) {
    points = {};
  } else {
    const CutCheck check = [&](std::int64_t start_us, std::int64_t end_us) {
      return same_shot(output_dir, backend, asset, start_us, end_us);
    };
    auto cuts = cut_points(points, asset.info.duration_us, check, options.scene_threshold);
    result.applicable = true;
    result.shots = shots(points, std::move(cuts), asset.info.duration_us);
    // Thinning comes last: the cuts and the representative frames are found on the full list, and
    // the move leaves `points` unusable.
    result.changes = thin_points(std::move(points), kMaxChanges);
  }

  auto parameters = ZO_TRY(zo_contracts::to_json_value(options));
  AnalysisDocument doc = zo_basics::make_analysis_document(AnalysisTool::temporal, &asset, run_id,
                                                           std::move(parameters), std::move(result));
  // A failed version query returns here, before the document is written.
  doc.versions["ffmpeg"] = ZO_TRY(backend.version());
  doc.versions["algorithm"] = std::string(kAlgorithm);
  ZO_TRY(zo_basics::write_analysis_document(output_dir, doc));
  return doc;
}

}  // namespace zo_temporal
