#pragma once
// The result records of the scene-cut, image-quality, audio and camera-shake analyses of one
// asset. Every field is required and always written (absent optionals as null); readers check
// types and array lengths, no relation between the values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"

namespace zo_contracts::analysis {

// One timed sample: the frame's source time and its numeric metadata under ffmpeg's names
// ("lavfi.scd.score", "lavfi.blur", "lavfi.signalstats.YAVG" …), ordered by name.
struct MetricPoint {
  std::int64_t source_time_us = 0;
  std::map<std::string, double> values;

  friend bool operator==(const MetricPoint&, const MetricPoint&) = default;
};
ZO_RECORD(MetricPoint, ZO_F(source_time_us), ZO_F(values))

// One shot of a video and the measured moment that stands for it.
struct Shot {
  TimeRange range;
  std::int64_t representative_time_us = 0;

  friend bool operator==(const Shot&, const Shot&) = default;
};
ZO_RECORD(Shot, ZO_F(range), ZO_F(representative_time_us))

// Scene cuts: the scene-change points of every analysed frame (evenly thinned for a long video,
// keeping its first and last frame) and the shots between the cuts.
// A photo has `applicable` false and empty lists.
struct TemporalResult {
  bool applicable = false;
  std::vector<MetricPoint> changes;
  std::vector<Shot> shots;

  friend bool operator==(const TemporalResult&, const TemporalResult&) = default;
};
ZO_RECORD(TemporalResult, ZO_F(applicable), ZO_F(changes), ZO_F(shots))

enum class IssueSeverity { hard, soft };
ZO_ENUM(IssueSeverity, "hard", "soft")

// One quality problem. `kind` is free text; the quality analysis writes "blur", "underexposed",
// "overexposed", "black", "freeze" and "still". A missing severity reads as hard.
struct QualityIssue {
  std::string kind;
  TimeRange range;
  std::optional<double> value;
  double threshold = 0;
  IssueSeverity severity = IssueSeverity::hard;

  friend bool operator==(const QualityIssue&, const QualityIssue&) = default;
};
ZO_RECORD(QualityIssue, ZO_F(kind), ZO_F(range), ZO_F(value), ZO_F(threshold), ZO_F(severity).def())

struct QualityResult {
  std::vector<MetricPoint> metrics;
  std::vector<QualityIssue> issues;

  friend bool operator==(const QualityResult&, const QualityResult&) = default;
};
ZO_RECORD(QualityResult, ZO_F(metrics), ZO_F(issues))

// The audio tool's result: stored and read back, computed by no analysis here.
struct AudioResult {
  bool applicable = false;
  std::vector<MetricPoint> metrics;
  std::vector<TimeRange> silence;

  friend bool operator==(const AudioResult&, const AudioResult&) = default;
};
ZO_RECORD(AudioResult, ZO_F(applicable), ZO_F(metrics), ZO_F(silence))

// Camera shake of one second of a video; percentages are of the analysis frame's longer side.
struct ShakeSecond {
  TimeRange range;
  double swing_pct = 0;
  double crossings = 0;
  double move_speed_pct_per_s = 0;
  double confidence = 0;
  bool shaking = false;

  friend bool operator==(const ShakeSecond&, const ShakeSecond&) = default;
};
ZO_RECORD(ShakeSecond, ZO_F(range), ZO_F(swing_pct), ZO_F(crossings), ZO_F(move_speed_pct_per_s), ZO_F(confidence),
          ZO_F(shaking))

// A maximal run of shaky seconds. `kind` is free text ("sustained_oscillation").
struct ShakeSegment {
  TimeRange range;
  double mean_swing_pct = 0;
  double peak_swing_pct = 0;
  double mean_crossings = 0;
  std::string kind;

  friend bool operator==(const ShakeSegment&, const ShakeSegment&) = default;
};
ZO_RECORD(ShakeSegment, ZO_F(range), ZO_F(mean_swing_pct), ZO_F(peak_swing_pct), ZO_F(mean_crossings), ZO_F(kind))

struct ShakeResult {
  bool applicable = false;
  std::string algorithm;
  double sample_fps = 0;
  std::uint32_t analysis_width = 0;
  std::uint32_t analysis_height = 0;
  std::vector<ShakeSecond> seconds;
  std::vector<ShakeSegment> segments;
  double shaking_ratio = 0;
  double max_swing_pct = 0;

  friend bool operator==(const ShakeResult&, const ShakeResult&) = default;
};
ZO_RECORD(ShakeResult, ZO_F(applicable), ZO_F(algorithm), ZO_F(sample_fps), ZO_F(analysis_width),
          ZO_F(analysis_height), ZO_F(seconds), ZO_F(segments), ZO_F(shaking_ratio), ZO_F(max_swing_pct))

}  // namespace zo_contracts::analysis
