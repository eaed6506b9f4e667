#pragma once
// The review of a plan's timeline: findings of the rule, frame and model layers, measured values,
// advice for the user, and what the frame and model layers did. Stored as "review.json".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts::creative {

// How serious a finding is, in rising gravity; "hint" is the default.
enum class ReviewSeverity { hint, warn, problem };
ZO_ENUM(ReviewSeverity, "hint", "warn", "problem")

// Which layer found an issue; "rule" (singular, against the layer "rules") is the default.
enum class ReviewSource { rule, frames, model };
ZO_ENUM(ReviewSource, "rule", "frames", "model")

// The layers whose results a review holds.
enum class ReviewLayer { rules, frames, model };
ZO_ENUM(ReviewLayer, "rules", "frames", "model")

enum class ModelReviewStatus { not_run, skipped, done, failed, out_of_quota };
ZO_ENUM(ModelReviewStatus, "not_run", "skipped", "done", "failed", "out_of_quota")

// What an issue is about: 0-10 the rule checks, 11-16 the cut rules, 17-18 the frame checks,
// 19-24 the model's cut prompt, 25-28 its semantic prompt, "other" either prompt.
enum class ReviewKind {
  overlaps_quality_issue,
  duplicate_source,
  duration_off_target,
  source_changed,
  beat_unfilled,
  chronology_reversed,
  shot_length,
  day_coverage_low,
  people_share_low,
  asset_overuse,
  cue_miss,
  cut_jump,
  camera_clash,
  shot_too_short,
  opening_weak,
  ending_weak,
  subject_repeat,
  cut_frame_bad,
  cut_brightness_jump,
  action_cut,
  view_jump,
  flash_frame,
  color_mismatch,
  subject_break,
  axis_flip,
  requirement_unmet,
  narrative_flow,
  repetition,
  beat_intent,
  other,
};
ZO_ENUM(ReviewKind, "overlaps_quality_issue", "duplicate_source", "duration_off_target", "source_changed",
        "beat_unfilled", "chronology_reversed", "shot_length", "day_coverage_low", "people_share_low",
        "asset_overuse", "cue_miss", "cut_jump", "camera_clash", "shot_too_short", "opening_weak", "ending_weak",
        "subject_repeat", "cut_frame_bad", "cut_brightness_jump", "action_cut", "view_jump", "flash_frame",
        "color_mismatch", "subject_break", "axis_flip", "requirement_unmet", "narrative_flow", "repetition",
        "beat_intent", "other")

// One finding. `clip_id` may be absent from an object but its element is required in the array
// form; `at_us` and `frames` are left out when absent or empty. `frames` holds references of the
// kept still frames (relative to the data root).
struct ReviewIssue {
  ReviewKind kind = ReviewKind::other;
  std::optional<std::string> clip_id;
  std::optional<std::string> beat_id;
  std::string detail;
  std::string id;
  ReviewSeverity severity = ReviewSeverity::hint;
  ReviewSource source = ReviewSource::rule;
  std::optional<std::int64_t> at_us;
  std::vector<std::string> frames;

  friend bool operator==(const ReviewIssue&, const ReviewIssue&) = default;
};
ZO_RECORD(ReviewIssue, ZO_F(kind), ZO_F(clip_id), ZO_F(beat_id).def(), ZO_F(detail), ZO_F(id).def(),
          ZO_F(severity).def(), ZO_F(source).def(), ZO_F(at_us).def().skip(), ZO_F(frames).def().skip())

struct ReviewMetric {
  std::string label;
  std::string target;
  std::string actual;
  bool ok = false;

  friend bool operator==(const ReviewMetric&, const ReviewMetric&) = default;
};
ZO_RECORD(ReviewMetric, ZO_F(label), ZO_F(target), ZO_F(actual), ZO_F(ok))

// Advice with ids "s1", "s2", … in the order of creation.
struct ReviewSuggestion {
  std::string id;
  std::vector<std::string> issue_ids;
  std::string text;
  std::optional<std::string> beat_id;
  std::vector<std::string> clip_ids;

  friend bool operator==(const ReviewSuggestion&, const ReviewSuggestion&) = default;
};
ZO_RECORD(ReviewSuggestion, ZO_F(id), ZO_F(issue_ids).def(), ZO_F(text), ZO_F(beat_id).def(), ZO_F(clip_ids).def())

// What the model layer did; every field has a default.
struct ModelReviewInfo {
  ModelReviewStatus status = ModelReviewStatus::not_run;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::uint32_t calls = 0;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::string> note;
  std::optional<std::string> prompt_version;  // "cuts.md" and "semantic.md" versions joined by "+"

  friend bool operator==(const ModelReviewInfo&, const ModelReviewInfo&) = default;
};
ZO_RECORD(ModelReviewInfo, ZO_F(status).def(), ZO_F(provider).def(), ZO_F(model).def(), ZO_F(calls).def(),
          ZO_F(input_tokens).def(), ZO_F(output_tokens).def(), ZO_F(note).def(), ZO_F(prompt_version).def())

// The cuts of the reviewed timeline (clips minus one) and how many of them were judged.
struct FrameCheckInfo {
  std::uint32_t cuts = 0;
  std::uint32_t checked = 0;

  friend bool operator==(const FrameCheckInfo&, const FrameCheckInfo&) = default;
};
ZO_RECORD(FrameCheckInfo, ZO_F(cuts), ZO_F(checked))

struct PlanReview {
  std::int64_t total_duration_us = 0;
  std::vector<ReviewIssue> issues;
  std::vector<ReviewMetric> metrics;
  std::vector<ReviewSuggestion> suggestions;
  std::vector<ReviewLayer> layers;  // empty: the rule layer alone
  std::optional<std::string> timeline_fingerprint;
  std::optional<std::uint64_t> reviewed_at_ms;
  std::optional<ModelReviewInfo> model_review;
  std::optional<FrameCheckInfo> frame_check;

  friend bool operator==(const PlanReview&, const PlanReview&) = default;
};
ZO_RECORD(PlanReview, ZO_F(total_duration_us), ZO_F(issues), ZO_F(metrics).def(), ZO_F(suggestions).def(),
          ZO_F(layers).def(), ZO_F(timeline_fingerprint).def(), ZO_F(reviewed_at_ms).def(),
          ZO_F(model_review).def(), ZO_F(frame_check).def())

}  // namespace zo_contracts::creative
