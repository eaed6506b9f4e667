#pragma once
// The per-analysis options of an analysis request. Every field has a default, and a missing key
// (or a missing array tail) reads as that default. Readers check no ranges: each analysis calls
// its record's `validate` when it starts.

#include <cstdint>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_contracts::analysis {

// Scene cuts: the threshold of ffmpeg's scene-change detector, 0 to 100.
struct TemporalOptions {
  double scene_threshold = 10.0;

  // `invalid_analysis` "镜头变化阈值必须在 0 到 100 之间" unless finite and within 0 to 100.
  Result<void> validate() const;

  friend bool operator==(const TemporalOptions&, const TemporalOptions&) = default;
};
ZO_RECORD(TemporalOptions, ZO_F(scene_threshold).def())

// Image quality: blackdetect (ratio, pixel threshold, shortest stretch), freezedetect (noise,
// shortest stretch), the blur score limit and the luma limits of under- and overexposure.
struct QualityOptions {
  double black_ratio = 0.98;
  double black_pixel_threshold = 0.1;
  double black_min_seconds = 0.5;
  double freeze_noise = 0.001;
  double freeze_min_seconds = 2.0;
  double blur_threshold = 7.5;
  double dark_luma = 24.0;
  double bright_luma = 232.0;

  // `invalid_analysis` "画质阈值无效" for a value outside its accepted range.
  Result<void> validate() const;

  friend bool operator==(const QualityOptions&, const QualityOptions&) = default;
};
ZO_RECORD(QualityOptions, ZO_F(black_ratio).def(), ZO_F(black_pixel_threshold).def(), ZO_F(black_min_seconds).def(),
          ZO_F(freeze_noise).def(), ZO_F(freeze_min_seconds).def(), ZO_F(blur_threshold).def(), ZO_F(dark_luma).def(),
          ZO_F(bright_luma).def())

// Audio: read and written like the others; no analysis here reads them.
struct AudioOptions {
  double silence_db = -50.0;
  double silence_min_seconds = 0.5;

  friend bool operator==(const AudioOptions&, const AudioOptions&) = default;
};
ZO_RECORD(AudioOptions, ZO_F(silence_db).def(), ZO_F(silence_min_seconds).def())

// Faces: the sampling of frames and the thresholds of detection, suppression and grouping. The
// thresholds are 32-bit floats: text shows them as 0.9, a generic value as 0.8999999761581421.
struct PersonOptions {
  std::int64_t interval_us = 1'000'000;
  std::uint32_t max_width = 640;
  std::uint32_t max_height = 640;
  float score_threshold = 0.9f;
  float nms_threshold = 0.3f;
  float similarity_threshold = 0.363f;

  // `invalid_analysis` "人物分析采样与阈值无效" for a value outside its accepted range.
  Result<void> validate() const;
  // The grouping's own check: `invalid_analysis` "人物相似度阈值无效" unless the similarity
  // threshold is finite and within -1 to 1.
  Result<void> validate_similarity() const;

  friend bool operator==(const PersonOptions&, const PersonOptions&) = default;
};
ZO_RECORD(PersonOptions, ZO_F(interval_us).def(), ZO_F(max_width).def(), ZO_F(max_height).def(),
          ZO_F(score_threshold).def(), ZO_F(nms_threshold).def(), ZO_F(similarity_threshold).def())

// Camera shake: the sampling, the smoothing of the camera path and the shaking test.
struct ShakeOptions {
  double fps = 20.0;
  std::uint32_t long_side = 160;
  double sigma_s = 0.3;
  double cross_eps_px = 0.04;
  double min_swing_pct = 0.8;
  double min_crossings = 2.5;
  std::uint32_t window_seconds = 3;

  // `invalid_analysis` "抖动检测参数无效" for a value outside its accepted range.
  Result<void> validate() const;

  friend bool operator==(const ShakeOptions&, const ShakeOptions&) = default;
};
ZO_RECORD(ShakeOptions, ZO_F(fps).def(), ZO_F(long_side).def(), ZO_F(sigma_s).def(), ZO_F(cross_eps_px).def(),
          ZO_F(min_swing_pct).def(), ZO_F(min_crossings).def(), ZO_F(window_seconds).def())

}  // namespace zo_contracts::analysis
