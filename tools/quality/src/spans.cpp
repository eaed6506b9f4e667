/*
 * Reads black and frozen spans out of an ffmpeg log and decides whether a frozen span is a true
 * freeze, a still shot or neither. The decision pulls thumbnails through a callback and compares
 * them by mean grey difference. Freeze_thumbnail can serve that callback: it gets a grey frame
 * from the pass's pictures or by a seek and shrinks it to a fixed width. Failure leans towards
 * freeze, so a missing thumbnail never hides a span.
 */
#include "zo_quality/spans.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <system_error>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/analysis_text.hpp"
#include "zo_media/gray_frame.hpp"
#include "zo_quality/quality.hpp"

namespace zo_quality {

using zo_contracts::saturating_add;
using zo_contracts::saturating_sub;
using zo_contracts::analysis::IssueSeverity;
using zo_contracts::analysis::QualityIssue;
using zo_contracts::analysis::TimeRange;

std::int64_t log_seconds_us(double seconds) { return zo_contracts::saturating_round<std::int64_t>(seconds * 1e6); }

TimeRange ordered_range(std::int64_t start_us, std::int64_t end_us) { return {std::min(start_us, end_us), end_us}; }

std::vector<QualityIssue> black_issues(std::string_view log, const zo_contracts::analysis::QualityOptions& options) {
  std::vector<QualityIssue> out;
  std::size_t pos = 0;
  while (pos < log.size() && out.size() < kMaxIssuesPerKind) {
    std::size_t nl = log.find('\n', pos);
    std::string_view line = log.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? log.size() : nl + 1;
    if (line.find("black_start:") == std::string_view::npos) continue;
    auto starts = zo_media::analysis::log_values(line, "black_start:");
    auto ends = zo_media::analysis::log_values(line, "black_end:");
    // A line that gives no number for either end is skipped and does not count towards the limit.
    if (starts.empty() || ends.empty()) continue;
    out.push_back(QualityIssue{"black", ordered_range(log_seconds_us(starts[0]), log_seconds_us(ends[0])), std::nullopt,
                               options.black_ratio, IssueSeverity::hard});
  }
  return out;
}

// freezedetect logs a start and its end on separate lines, so they are paired by position over the
// whole log.
std::vector<FrozenSpan> frozen_spans(std::string_view log, std::int64_t duration_us) {
  auto starts = zo_media::analysis::log_values(log, "freeze_start:");
  auto ends = zo_media::analysis::log_values(log, "freeze_end:");
  std::vector<FrozenSpan> out;
  const std::size_t n = std::min(starts.size(), kMaxIssuesPerKind);
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    out.push_back({log_seconds_us(starts[k]), k < ends.size() ? log_seconds_us(ends[k]) : duration_us});
  }
  return out;
}

namespace {

// Mean absolute difference of two thumbnails of the same length.
double mean_difference(const Thumbnail& a, const Thumbnail& b) {
  if (a.empty()) return 0;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += static_cast<std::uint64_t>(std::abs(int(a[i]) - int(b[i])));
  return static_cast<double>(sum) / static_cast<double>(a.size());
}

// The same picture: equal bytes, or the coding noise of one picture decoded twice.
bool same_picture(const Thumbnail& a, const Thumbnail& b) {
  // The size check has to come first because mean_difference indexes b by a's length.
  return a == b || (a.size() == b.size() && mean_difference(a, b) < kFreezeLevel);
}

}  // namespace

SpanKind classify_span(const FrozenSpan& s, std::int64_t duration_us, const ThumbnailAt& thumbnail_at) {
  // Negative when the video is shorter than the margin; last_taken then limits every request to
  // time 0.
  const std::int64_t last = saturating_sub(duration_us, kEndMarginUs);
  const std::int64_t last_taken = std::max<std::int64_t>(last, 0);
  auto at = [&](std::int64_t t) { return thumbnail_at(t < 0 ? 0 : std::min(t, last_taken)); };
  const std::int64_t start = s.start_us;
  const std::int64_t end = s.end_us;

  // Identity probe: the same picture half a second apart, at the start and again in the middle.
  std::optional<Thumbnail> first;
  // For a span of 2 s to 5 s the probe compares 2.0 with 2.5 and 3.5 with 4.0. A span under half a
  // second is compared with its own end.
  const std::int64_t a = std::min(end, saturating_add(start, kProbeUs));
  if (a > start) {
    auto t0 = at(start);
    if (!t0) return SpanKind::freeze;
    auto t1 = at(a);
    if (!t1) return SpanKind::freeze;
    // Both pairs have to match for a freeze; a mismatch in either sends the span on to the
    // stillness check.
    if (same_picture(*t0, *t1)) {
      const std::int64_t mid = std::midpoint(start, end);  // start + span / 2, toward zero
      const std::int64_t b = std::min(end, saturating_add(mid, kProbeUs));
      if (b > mid) {
        auto t2 = at(mid);
        if (!t2) return SpanKind::freeze;
        auto t3 = at(b);
        if (!t3) return SpanKind::freeze;
        if (same_picture(*t2, *t3)) return SpanKind::freeze;
      }
    }
    first = std::move(*t0);
  }

  // Stillness: the end, the end of a window of at least ten seconds, and every ten seconds in
  // between stay close to the first frame. The reference is the start's frame, already taken when
  // the probe ran. The span's end is its first changed frame, so its last sample is taken inside.
  if (!first) {
    auto t0 = at(start);
    if (!t0) return SpanKind::freeze;
    first = std::move(*t0);
  }
  const std::int64_t inner_end =
      end >= last ? end : std::max(std::midpoint(start, end), saturating_sub(end, kProbeUs));
  const std::int64_t inner_span = saturating_sub(inner_end, start);
  // The window reaches ten seconds from the start where the video allows, so a short span has to
  // stay still past its end: 2 s to 5 s in an 8 s video is sampled at 4.5 s and 7.95 s.
  const std::int64_t window_end = std::min(last, saturating_add(start, std::max(inner_span, kStillStepUs)));
  // These two leave 60 of the 62 samples for the ten-second steps, which makes the ten minutes
  // covered.
  std::vector<std::int64_t> samples{std::min(last, inner_end), window_end};
  // The lower bound of 1 puts the first step after the start even when the span is empty.
  for (std::int64_t t = saturating_add(start, std::min(std::max<std::int64_t>(inner_span, 1), kStillStepUs));
       t < window_end && samples.size() < kMaxStillSamples; t = saturating_add(t, kStillStepUs)) {
    samples.push_back(t);
  }
  for (std::int64_t t : samples) {
    auto sample = at(t);
    if (!sample) return SpanKind::freeze;
    // The reference is the first frame, not the previous sample, so a slow drift adds up to a
    // change. The size test also keeps mean_difference within both thumbnails.
    if (sample->size() != first->size() || mean_difference(*first, *sample) >= kChangeLevel) return SpanKind::none;
  }
  return SpanKind::still;
}

zo_contracts::Result<Thumbnail> freeze_thumbnail(const zo_contracts::MediaAsset& asset,
                                                 const zo_media::FfmpegBackend& backend,
                                                 const std::filesystem::path& output_dir, std::int64_t time_us,
                                                 const zo_media::analysis::FramePictures* pictures) {
  const auto jpeg = pictures ? pictures->standing_at(time_us, kFrameWidth) : std::nullopt;
  zo_media::GrayImage frame;
  if (jpeg) {
    auto decoded = zo_media::decode_gray_jpeg(*jpeg);
    if (!decoded) return std::unexpected(zo_contracts::ToolError("freeze_check", std::move(decoded).error()));
    frame = std::move(*decoded);
  } else {
    // The folder is made only when a seek has to write its file there.
    ZO_TRY(zo_basics::create_folders(output_dir));
    frame = ZO_TRY(zo_media::gray_frame_at(backend, asset, time_us, kFrameWidth,
                                           output_dir / fmt::format("freeze-check-{}.jpg", time_us),
                                           "freeze_check"));
  }
  // A 160 by 90 frame gives 36 rows. A width of 0 is divided as 1, and a very flat frame still
  // keeps one row.
  const double rows = static_cast<double>(frame.height) * kThumbnailWidth / std::max<std::uint32_t>(frame.width, 1);
  const auto height = std::clamp(zo_contracts::saturating_round<std::uint32_t>(rows), 1u, kMaxThumbnailRows);
  return zo_media::resize_triangle(frame, kThumbnailWidth, height).pixels;
}

}  // namespace zo_quality
