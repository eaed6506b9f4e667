/*
 * Finds cuts in a list of scored frames, divides the video into shots at them, and decides whether
 * two moments show the same shot. Frames at or above the threshold are grouped into clusters, and
 * a callback compares the picture before each cluster with the one after it. That comparison
 * shrinks both pictures to small grey thumbnails of one size and correlates their pixels. Failures
 * along the way become an answer of their own, not an error, and such a cluster keeps its cut.
 */
#include <algorithm>
#include <cmath>
#include <numeric>
#include <system_error>

#include <fmt/format.h>

#include "zo_contracts/numeric.hpp"
#include "zo_media/gray_frame.hpp"
#include "zo_temporal/cuts.hpp"
#include "zo_temporal/temporal.hpp"

namespace zo_temporal {

using zo_contracts::saturating_add;
using zo_contracts::saturating_sub;
using zo_contracts::analysis::MetricPoint;
using zo_contracts::analysis::Shot;

namespace {

// Below this spread a thumbnail is one flat grey; below this mean difference two flat ones show
// the same; at this correlation two textured ones show the same shot.
constexpr double kFlatSpread = 0.000001;
constexpr double kFlatSameLevels = 8.0;
constexpr double kSameCorrelation = 0.85;

struct Candidate {
  std::int64_t time_us;
  double score;
};

}  // namespace

std::vector<std::int64_t> cut_points(const std::vector<MetricPoint>& points, std::int64_t duration_us,
                                     const CutCheck& check, double threshold) {
  const std::string key(kScoreKey);
  // For a video shorter than two seconds this falls before kEdgeUs, so nothing qualifies: 1.5 s
  // gives 0.5 s.
  const std::int64_t latest = saturating_sub(duration_us, kEdgeUs);
  std::vector<Candidate> candidates;
  for (const auto& p : points) {
    auto it = p.values.find(key);
    // A frame without the score counts as 0, so it can become a candidate only when the threshold
    // is 0 or less.
    const double score = it == p.values.end() ? 0.0 : it->second;
    if (score >= threshold && p.source_time_us >= kEdgeUs && p.source_time_us <= latest) {
      candidates.push_back({p.source_time_us, score});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.time_us < b.time_us; });

  std::vector<std::int64_t> cuts;
  std::size_t checks = 0;
  for (std::size_t i = 0; i < candidates.size() && cuts.size() < kMaxCuts;) {
    // The cluster runs while each candidate follows the previous one within the gap.
    std::size_t j = i + 1;
    std::size_t best = i;
    // The gap is measured from the previous candidate, not from the cluster's first, so a cluster
    // can outlast it: 3.0, 3.8 and 4.5 s form one cluster, while 5.5 s, exactly a second later,
    // opens the next. On equal scores the earlier candidate stays the best.
    while (j < candidates.size() && candidates[j].time_us - candidates[j - 1].time_us < kClusterGapUs) {
      if (candidates[j].score > candidates[best].score) best = j;
      ++j;
    }
    ShotCheck answer = ShotCheck::failed;
    if (checks < kMaxCutChecks) {
      ++checks;
      // The cluster from 3.0 to 4.5 s is checked at 2.8 and 4.7 s; the clamps keep both times
      // inside the video.
      answer = check(std::max<std::int64_t>(candidates[i].time_us - kCheckMarginUs, 0),
                     std::min(saturating_add(candidates[j - 1].time_us, kCheckMarginUs), saturating_sub(duration_us, 1)));
    }
    // Only a clear match drops the cluster. The cut goes to its highest score, not its start, and
    // neighbouring clusters are at least the gap apart, so the cuts come out ascending and at
    // least that far apart.
    if (answer != ShotCheck::similar) cuts.push_back(candidates[best].time_us);
    i = j;
  }
  return cuts;
}

std::vector<Shot> shots(const std::vector<MetricPoint>& points, std::vector<std::int64_t> cuts,
                        std::int64_t duration_us) {
  std::vector<std::int64_t> bounds;
  bounds.reserve(cuts.size() + 2);
  bounds.push_back(0);
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(duration_us);
  std::sort(bounds.begin(), bounds.end());
  // Equal bounds would make empty shots. A zero duration without cuts leaves the single bound 0
  // and therefore no shots.
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

  // The binary search needs ascending times; points out of order are searched in sorted order.
  std::vector<std::int64_t> times;
  times.reserve(points.size());
  for (const auto& p : points) times.push_back(p.source_time_us);
  if (!std::is_sorted(times.begin(), times.end())) std::sort(times.begin(), times.end());

  std::vector<Shot> out;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const std::int64_t b = bounds[k];
    const std::int64_t next = bounds[k + 1];
    const std::int64_t mid = std::midpoint(b, next);  // b + (next − b) / 2, toward zero
    // The representative is the first frame at or after the middle, if it lies before the shot's
    // end; otherwise the last frame before the middle, but never earlier than the shot's start.
    // With frames only at 0 and 0.4 s, a shot from 0 to 2 s gets 0.4 s; with no frames it gets its
    // start.
    const auto i = static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), mid) - times.begin());
    std::int64_t representative = b;
    if (i < times.size() && times[i] < next) representative = times[i];
    else if (i > 0) representative = std::max(times[i - 1], b);
    out.push_back(Shot{{b, next}, representative});
  }
  return out;
}

ShotCheck compare_thumbnails(const CutThumbnail& a, const CutThumbnail& b) {
  if (a.empty() || a.size() != b.size()) return ShotCheck::failed;
  const double n = static_cast<double>(a.size());
  const double mean_a = std::accumulate(a.begin(), a.end(), 0.0) / n;
  const double mean_b = std::accumulate(b.begin(), b.end(), 0.0) / n;
  double s_ab = 0, s_aa = 0, s_bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double da = a[i] - mean_a;
    const double db = b[i] - mean_b;
    s_ab += da * db;
    s_aa += da * da;
    s_bb += db * db;
  }
  // A flat picture has almost no deviation, and dividing by it would make the correlation
  // meaningless, so if either one is flat only the mean levels count: 100 against 105 is similar,
  // 100 against 108 is different.
  if (s_aa < kFlatSpread || s_bb < kFlatSpread) {
    return std::fabs(mean_a - mean_b) < kFlatSameLevels ? ShotCheck::similar : ShotCheck::different;
  }
  // This is the Pearson correlation, which ignores a uniform change of brightness or contrast, so
  // a fade in level alone doesn't read as a new shot.
  return s_ab / std::sqrt(s_aa * s_bb) >= kSameCorrelation ? ShotCheck::similar : ShotCheck::different;
}

zo_contracts::Result<CutThumbnail> cut_thumbnail(const std::filesystem::path& output_dir,
                                                 const zo_media::FfmpegBackend& backend,
                                                 const zo_contracts::MediaAsset& asset, std::int64_t time_us) {
  // The time in the file name keeps the frames of different moments apart.
  auto frame = ZO_TRY(zo_media::gray_frame_at(backend, asset, time_us, kFrameWidth,
                                              output_dir / fmt::format("cut-check-{}.jpg", time_us), "cut_check"));
  auto small = zo_media::resize_triangle(frame, kThumbWidth, kThumbHeight);
  return CutThumbnail(small.pixels.begin(), small.pixels.end());
}

zo_contracts::Result<CutThumbnail> picture_thumbnail(std::string_view jpeg) {
  auto frame = zo_media::decode_gray_jpeg(jpeg);
  if (!frame) return std::unexpected(zo_contracts::ToolError("cut_check", std::move(frame).error()));
  // The same reduction as in cut_thumbnail, so that thumbnails from either source can be compared
  // with each other.
  auto small = zo_media::resize_triangle(*frame, kThumbWidth, kThumbHeight);
  return CutThumbnail(small.pixels.begin(), small.pixels.end());
}

ShotCheck same_shot(const ThumbnailSource& thumbnail, std::int64_t start_us, std::int64_t end_us) {
  auto before = thumbnail(start_us);
  // A missing first picture settles the answer, so the second is not fetched.
  if (!before) return ShotCheck::failed;
  auto after = thumbnail(end_us);
  if (!after) return ShotCheck::failed;
  return compare_thumbnails(*before, *after);
}

ShotCheck same_shot(const std::filesystem::path& output_dir, const zo_media::FfmpegBackend& backend,
                    const zo_contracts::MediaAsset& asset, std::int64_t start_us, std::int64_t end_us) {
  std::error_code ec;
  // The check frames are given paths in this directory, so it must exist first. The error code
  // overload reports a failure without throwing, and it counts as a failed check.
  std::filesystem::create_directories(output_dir, ec);
  if (ec) return ShotCheck::failed;
  return same_shot([&](std::int64_t t) { return cut_thumbnail(output_dir, backend, asset, t); }, start_us, end_us);
}

}  // namespace zo_temporal
