/*
 * Checks the numeric settings of the temporal, quality, person and shake analyses before they are
 * used. Each check joins its conditions into one verdict and returns either success or an
 * `invalid_analysis` error whose message covers the whole group, without naming the offending
 * field. The small range helpers also reject NaN and infinities.
 */
#include "zo_contracts/analysis/options.hpp"

#include <cmath>

namespace zo_contracts::analysis {

namespace {
Result<void> refuse(const char* message) {
  return std::unexpected(ToolError("invalid_analysis", message));
}
// Finite and within [lo, hi]; NaN fails every comparison.
bool within(double v, double lo, double hi) {
  return std::isfinite(v) && v >= lo && v <= hi;
}
bool at_least(double v, double lo) {
  return std::isfinite(v) && v >= lo;
}
// Strict, unlike `at_least`: 0 fails here against a bound of 0.
bool above(double v, double lo) {
  return std::isfinite(v) && v > lo;
}
}  // namespace

Result<void> TemporalOptions::validate() const {
  if (!within(scene_threshold, 0, 100)) return refuse("镜头变化阈值必须在 0 到 100 之间");
  return {};
}

Result<void> QualityOptions::validate() const {
  // `bright_luma` needs no lower bound of its own, since it must exceed a non-negative
  // `dark_luma`; equal values are refused.
  bool ok = within(black_ratio, 0, 1) && within(black_pixel_threshold, 0, 1) && above(black_min_seconds, 0) &&
            within(freeze_noise, 0, 1) && above(freeze_min_seconds, 0) && at_least(blur_threshold, 0) &&
            at_least(dark_luma, 0) && std::isfinite(bright_luma) && bright_luma <= 255 && dark_luma < bright_luma;
  if (!ok) return refuse("画质阈值无效");
  return {};
}

Result<void> PersonOptions::validate() const {
  bool ok = interval_us >= 1 && max_width != 0 && max_height != 0 && within(score_threshold, 0, 1) &&
            within(nms_threshold, 0, 1) && within(similarity_threshold, -1, 1);
  if (!ok) return refuse("人物分析采样与阈值无效");
  return {};
}

// Tests the similarity threshold alone, so unusable sampling settings do not fail it.
Result<void> PersonOptions::validate_similarity() const {
  if (!within(similarity_threshold, -1, 1)) return refuse("人物相似度阈值无效");
  return {};
}

Result<void> ShakeOptions::validate() const {
  // The window must be odd: 5 passes, while 4 and 0 leave no remainder and are refused.
  bool ok = within(fps, 5, 60) && long_side >= 64 && long_side <= 640 && within(sigma_s, 0.05, 2.0) &&
            at_least(cross_eps_px, 0) && above(min_swing_pct, 0) && at_least(min_crossings, 0) &&
            window_seconds % 2 == 1;
  if (!ok) return refuse("抖动检测参数无效");
  return {};
}

}  // namespace zo_contracts::analysis
