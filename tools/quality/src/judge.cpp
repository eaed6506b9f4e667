/*
 * Turns blur and luma readings into blur, underexposed and overexposed issues. One pass over the
 * points finds the median blur, a second flags points against the limits, and flagged neighbours
 * are merged into one issue that carries the group's worst value. Documents stored under another
 * algorithm name have their metrics judged again here, so those issues follow the current rules.
 * Points are expected in ascending time order, since grouping looks at the gap to the previous
 * flagged point.
 */
#include "zo_quality/judge.hpp"

#include <algorithm>
#include <optional>

#include "zo_contracts/numeric.hpp"
#include "zo_quality/quality.hpp"
#include "zo_quality/spans.hpp"

namespace zo_quality {

using zo_contracts::analysis::IssueSeverity;
using zo_contracts::analysis::MetricPoint;
using zo_contracts::analysis::QualityIssue;
using zo_contracts::analysis::QualityOptions;
using zo_contracts::analysis::QualityResult;

namespace {

constexpr std::string_view kBlurKey = "lavfi.blur";
constexpr std::string_view kMeanLumaKey = "lavfi.signalstats.YAVG";
constexpr std::string_view kHighLumaKey = "lavfi.signalstats.YHIGH";

// A blurry video frame stands out from the clip's own median; dark or flat frames are not blurry.
constexpr double kMedianFactor = 1.6;
constexpr double kBlurMinMeanLuma = 55.0;
constexpr double kBlurMinHighLuma = 100.0;
// Video points come about a second apart, so 1.5 s joins neighbours, while one unflagged second
// between two points leaves a gap of 2 s and starts a new issue.
constexpr std::int64_t kMaxGapUs = 1'500'000;
// A point stands for the second after it: dark points at 1 s and 2 s give a range of 1 s to 3 s.
constexpr std::int64_t kTailUs = 1'000'000;
constexpr std::size_t kHardBlurPoints = 3;

std::optional<double> value_of(const MetricPoint& p, std::string_view key) {
  auto it = p.values.find(std::string(key));
  if (it == p.values.end()) return std::nullopt;
  return it->second;
}

struct Flagged {
  std::int64_t time_us;
  double value;
};

enum class Pick { largest, smallest };

// One issue per group of flagged points no more than kMaxGapUs apart.
void group_issues(const std::vector<Flagged>& flagged, std::string_view kind, double threshold, Pick pick,
                  bool is_image, std::int64_t duration_us, std::vector<QualityIssue>& out) {
  std::size_t made = 0;
  for (std::size_t i = 0; i < flagged.size() && made < kMaxIssuesPerKind; ++made) {
    std::size_t j = i + 1;
    double value = flagged[i].value;
    while (j < flagged.size() && zo_contracts::saturating_sub(flagged[j].time_us, flagged[j - 1].time_us) <= kMaxGapUs) {
      value = pick == Pick::largest ? std::max(value, flagged[j].value) : std::min(value, flagged[j].value);
      ++j;
    }
    const std::int64_t end =
        is_image ? 0 : std::min(duration_us, zo_contracts::saturating_add(flagged[j - 1].time_us, kTailUs));
    const bool hard = kind == "blur" && !is_image && j - i >= kHardBlurPoints;
    out.push_back(QualityIssue{std::string(kind), ordered_range(flagged[i].time_us, end), value, threshold,
                               hard ? IssueSeverity::hard : IssueSeverity::soft});
    i = j;
  }
}

}  // namespace

std::vector<QualityIssue> judge_metrics(const std::vector<MetricPoint>& points, const QualityOptions& options,
                                        bool is_image, std::int64_t duration_us) {
  std::vector<double> blurs;
  for (const auto& p : points) {
    if (auto b = value_of(p, kBlurKey)) blurs.push_back(*b);
  }
  double median = 0;
  if (!blurs.empty()) {
    auto mid = blurs.begin() + static_cast<std::ptrdiff_t>(blurs.size() / 2);
    // For an even count this is the upper middle value: 2, 4, 6, 8 gives 6.
    std::nth_element(blurs.begin(), mid, blurs.end());
    median = *mid;
  }

  std::vector<Flagged> blurry, dark, bright;
  for (const auto& p : points) {
    auto mean = value_of(p, kMeanLumaKey);
    if (!mean) continue;
    if (auto blur = value_of(p, kBlurKey)) {
      auto high = value_of(p, kHighLumaKey);
      // With a limit of 7.5 and a median of 6, a video frame needs 9.6, so an evenly soft clip is
      // not flagged. A photo would be its own median, so that test is skipped for it. A missing
      // high luma does not block the flag.
      if (*blur >= options.blur_threshold && (is_image || *blur >= kMedianFactor * median) &&
          *mean >= kBlurMinMeanLuma && (!high || *high >= kBlurMinHighLuma)) {
        blurry.push_back({p.source_time_us, *blur});
      }
    }
    if (*mean <= options.dark_luma) dark.push_back({p.source_time_us, *mean});
    if (*mean >= options.bright_luma) bright.push_back({p.source_time_us, *mean});
  }

  std::vector<QualityIssue> out;
  group_issues(blurry, "blur", options.blur_threshold, Pick::largest, is_image, duration_us, out);
  group_issues(dark, "underexposed", options.dark_luma, Pick::smallest, is_image, duration_us, out);
  group_issues(bright, "overexposed", options.bright_luma, Pick::largest, is_image, duration_us, out);
  return out;
}

std::vector<QualityIssue> current_issues(const zo_contracts::analysis::AnalysisDocument& document,
                                         const zo_contracts::MediaAsset& asset) {
  const QualityResult* result = document.data.get<QualityResult>();
  if (!result) return {};
  if (document.version("algorithm") == kAlgorithm) return result->issues;
  std::vector<QualityIssue> out;
  for (const auto& issue : result->issues) {
    // These kinds came from the log and the frames, which the document does not hold, so they are
    // carried over instead of judged again.
    if (issue.kind == "black" || issue.kind == "freeze") out.push_back(issue);
  }
  // Default options apply here, whatever parameters the document was made with.
  auto judged = judge_metrics(result->metrics, QualityOptions{}, asset.info.kind == zo_contracts::MediaKind::image,
                              asset.info.duration_us);
  out.insert(out.end(), std::make_move_iterator(judged.begin()), std::make_move_iterator(judged.end()));
  return out;
}

}  // namespace zo_quality
