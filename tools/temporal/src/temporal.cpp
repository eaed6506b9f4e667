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
    const auto i = static_cast<std::size_t>(static_cast<unsigned __int128>(k) * (n - 1) / (max - 1));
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
                                 const std::filesystem::path& output_dir, const zo_contracts::ProgressSink& progress) {
  auto text = ZO_TRY(filter(options));
  if (asset.info.kind == zo_contracts::MediaKind::image) return analyze_metadata(asset, backend, options, run_id, output_dir, {});
  const std::string_view chains[] = {text};
  auto pass = ZO_TRY(zo_media::analysis::shared_video_pass(backend, asset, chains, nullptr, kFrameWidth, progress));
  return analyze_metadata(asset, backend, options, run_id, output_dir, std::move(pass.chains.front().points),
                          pass.pictures ? &*pass.pictures : nullptr);
}

Result<AnalysisDocument> analyze_metadata(const zo_contracts::MediaAsset& asset, const zo_media::FfmpegBackend& backend,
                                          const TemporalOptions& options, std::string_view run_id,
                                          const std::filesystem::path& output_dir, std::vector<MetricPoint> points) {
  return analyze_metadata(asset, backend, options, run_id, output_dir, std::move(points), nullptr);
}

Result<AnalysisDocument> analyze_metadata(const zo_contracts::MediaAsset& asset, const zo_media::FfmpegBackend& backend,
                                          const TemporalOptions& options, std::string_view run_id,
                                          const std::filesystem::path& output_dir, std::vector<MetricPoint> points,
                                          const zo_media::analysis::FramePictures* pictures) {
  ZO_TRY(filter(options));
  TemporalResult result;
  if (asset.info.kind == zo_contracts::MediaKind::image) {
    points = {};
  } else {
    // The pass's picture of the frame a seek would find, where it holds one.
    const ThumbnailSource thumbnail = [&](std::int64_t t) -> Result<CutThumbnail> {
      if (pictures) {
        if (const auto jpeg = pictures->standing_at(t, kFrameWidth)) return picture_thumbnail(*jpeg);
      }
      return cut_thumbnail(output_dir, backend, asset, t);
    };
    const CutCheck check = [&](std::int64_t start_us, std::int64_t end_us) {
      if (pictures) return same_shot(thumbnail, start_us, end_us);
      return same_shot(output_dir, backend, asset, start_us, end_us);
    };
    auto cuts = cut_points(points, asset.info.duration_us, check, options.scene_threshold);
    // A source with B-frames but no composition offsets prints some frames out of time order. The
    // change list and the shots' search need time order: the points are sorted (stably, each with
    // its own frame's values) rather than the stepping-back ones dropped, so no frame's scores are
    // lost. Only after the cut checks, whose pictures follow the points in decode order.
    std::stable_sort(points.begin(), points.end(),
                     [](const MetricPoint& a, const MetricPoint& b) { return a.source_time_us < b.source_time_us; });
    result.applicable = true;
    result.shots = shots(points, std::move(cuts), asset.info.duration_us);
    result.changes = thin_points(std::move(points), kMaxChanges);
  }

  auto parameters = ZO_TRY(zo_contracts::to_json_value(options));
  AnalysisDocument doc = zo_basics::make_analysis_document(AnalysisTool::temporal, &asset, run_id,
                                                           std::move(parameters), std::move(result));
  doc.versions["ffmpeg"] = ZO_TRY(backend.version());
  doc.versions["algorithm"] = std::string(kAlgorithm);
  ZO_TRY(zo_basics::write_analysis_document(output_dir, doc));
  return doc;
}

}  // namespace zo_temporal
