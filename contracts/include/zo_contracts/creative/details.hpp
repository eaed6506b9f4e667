#pragma once
// The one document in which a saved plan is handed out, with everything that belongs to it. Built
// afresh by the plan loader for every request; never stored as a file of its own.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zo_contracts/bgm/song.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/plan.hpp"
#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/repair/comment.hpp"

namespace zo_contracts::creative {

// All eight keys are always written; the array form needs all eight elements (null for an absent
// part). `legacy` is the content of the file at the record's plan path, taken as it was read.
struct PlanDetails {
  PlanRecord record;
  std::optional<CreativeScript> script;
  std::optional<ScriptFill> fill;
  std::optional<json::Value> legacy;
  std::optional<PlanReview> review;
  bool review_stale = false;  // the review belongs to another state of the current timeline
  std::vector<repair::ShotComment> comments;
  std::optional<bgm::BgmAsset> song;  // the song the plan was made with

  friend bool operator==(const PlanDetails&, const PlanDetails&) = default;
};
ZO_RECORD(PlanDetails, ZO_F(record), ZO_F(script), ZO_F(fill), ZO_F(legacy), ZO_F(review), ZO_F(review_stale),
          ZO_F(comments), ZO_F(song))

// The plan whose script made the current timeline: the last of `plans` that is confirmed with an
// applied timeline version; null when there is none.
const PlanRecord* current_plan(std::span<const PlanRecord> plans);

// Whether a plan's review is stale: the review is present and carries a fingerprint, this plan is
// the last plan of `plans` that is confirmed with an applied timeline version, and the fingerprint
// differs from `current_fingerprint` (that of the project's current timeline).
bool review_stale(const PlanReview* review, std::string_view run_id, std::span<const PlanRecord> plans,
                  std::string_view current_fingerprint);

}  // namespace zo_contracts::creative
