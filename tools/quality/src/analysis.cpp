/*
 * Builds the ffmpeg filter text for a quality pass and turns the pass's output into a stored
 * analysis document. The full run hands its log and metric points to analyze_metadata, which a
 * caller that already holds such results can enter directly. There the log gives the black and
 * frozen spans, thumbnails settle which frozen spans become freeze or still issues, and the metric
 * points give the blur and exposure issues. The document is written last, so an error on the way
 * stores nothing new.
 */
#include <fmt/format.h>

#include "zo_basics/analysis_document_ext.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_quality/judge.hpp"
#include "zo_quality/quality.hpp"
#include "zo_quality/spans.hpp"

namespace zo_quality {

using zo_contracts::plain_number;
using zo_contracts::Result;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::AnalysisTool;
using zo_contracts::analysis::IssueSeverity;
using zo_contracts::analysis::QualityIssue;
using zo_contracts::analysis::QualityOptions;
using zo_contracts::analysis::QualityResult;

namespace {
// The probe in classify_span asks for up to four thumbnails, so eight entries reach back over a
// neighbouring span's probe while the linear search stays short.
constexpr std::size_t kRecentThumbnails = 8;
}  // namespace

Result<std::string> filter(const zo_contracts::MediaAsset& asset, const QualityOptions& options) {
  ZO_TRY(options.validate());
  // A photo has no timeline, so the span detectors and the once-a-second select are left out.
  if (asset.info.kind == zo_contracts::MediaKind::image) return std::string("blurdetect,signalstats");
  // The detectors see every frame; the select passes the first frame and then one a second on to
  // the costlier blur and signal statistics.
  return fmt::format(
      "blackdetect=d={}:pix_th={}:pic_th={},freezedetect=n={}:d={},"
      "select='isnan(prev_selected_t)+gte(t-prev_selected_t,1)',blurdetect,signalstats",
      plain_number(options.black_min_seconds), plain_number(options.black_pixel_threshold),
      plain_number(options.black_ratio), plain_number(options.freeze_noise), plain_number(options.freeze_min_seconds));
}

Result<AnalysisDocument> analyze(const zo_contracts::MediaAsset& asset, const zo_media::FfmpegBackend& backend,
                                 const QualityOptions& options, std::string_view run_id,
                                 const std::filesystem::path& output_dir, const zo_contracts::ProgressSink& progress) {
  auto text = ZO_TRY(filter(asset, options));
  auto metadata = ZO_TRY(zo_media::analysis::video_metadata(backend, asset, text, progress));
  return analyze_metadata(asset, backend, options, run_id, output_dir, std::move(metadata));
}

Result<AnalysisDocument> analyze_metadata(const zo_contracts::MediaAsset& asset, const zo_media::FfmpegBackend& backend,
                                          const QualityOptions& options, std::string_view run_id,
                                          const std::filesystem::path& output_dir,
                                          zo_media::analysis::VideoMetadata metadata,
                                          const zo_media::analysis::FramePictures* pictures) {
  // The returned text is dropped: the call is here for its options check, which has to fail before
  // a folder is made or a thumbnail taken.
  ZO_TRY(filter(asset, options));
  std::vector<QualityIssue> issues = black_issues(metadata.log, options);
  const auto spans = frozen_spans(metadata.log, asset.info.duration_us);
  // Both readers of the log have to run before this; the issues and spans hold numbers, not views
  // into it.
  metadata.log = {};

  // Thumbnails taken so far, newest last: neighbouring spans share a boundary, and a span that
  // runs to the end of the video samples its last frame twice.
  std::vector<std::pair<std::int64_t, Thumbnail>> recent;
  std::size_t thumbnails = 0;
  const ThumbnailAt thumbnail_at = [&](std::int64_t t) -> Result<Thumbnail> {
    for (const auto& [time, thumbnail] : recent) {
      if (time == t) return thumbnail;
    }
    // Checked after the cache, so a time still held there succeeds even when the budget is spent.
    // The error makes classify_span answer freeze.
    if (thumbnails == kMaxThumbnails) {
      return std::unexpected(zo_contracts::ToolError("freeze_check", "thumbnail budget of the analysis spent"));
    }
    // Counted before the attempt, so failed thumbnails use up the budget as well.
    ++thumbnails;
    auto taken = ZO_TRY(freeze_thumbnail(asset, backend, output_dir, t, pictures));
    if (recent.size() == kRecentThumbnails) recent.erase(recent.begin());
    recent.emplace_back(t, taken);
    return taken;
  };
  for (const auto& span : spans) {
    SpanKind kind = classify_span(span, asset.info.duration_us, thumbnail_at);
    if (kind == SpanKind::none) continue;
    const bool freeze = kind == SpanKind::freeze;
    issues.push_back(QualityIssue{freeze ? "freeze" : "still", ordered_range(span.start_us, span.end_us), std::nullopt,
                                  options.freeze_min_seconds, freeze ? IssueSeverity::hard : IssueSeverity::soft});
  }

  // The points are judged before the cut below, so an issue can rest on points the document does
  // not keep.
  auto judged = judge_metrics(metadata.points, options, asset.info.kind == zo_contracts::MediaKind::image,
                              asset.info.duration_us);
  issues.insert(issues.end(), std::make_move_iterator(judged.begin()), std::make_move_iterator(judged.end()));
  if (metadata.points.size() > kMaxMetricPoints) metadata.points.resize(kMaxMetricPoints);

  auto parameters = ZO_TRY(zo_contracts::to_json_value(options));
  AnalysisDocument doc =
      zo_basics::make_analysis_document(AnalysisTool::quality, &asset, run_id, std::move(parameters),
                                        QualityResult{std::move(metadata.points), std::move(issues)});
  doc.versions["ffmpeg"] = ZO_TRY(backend.version());
  doc.versions["algorithm"] = std::string(kAlgorithm);
  ZO_TRY(zo_basics::write_analysis_document(output_dir, doc));
  return doc;
}

}  // namespace zo_quality
