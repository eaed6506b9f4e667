#pragma once
// The model's findings: read from a reply's output, kept only when they point at something that
// exists, made into review issues and suggestions; and the carry-over of earlier model findings
// into a review that did not ask the model again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/clip.hpp"
#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_workflows/review_model/raw.hpp"

namespace zo_workflows::review_model {

// A finding that passed the tests: `cut` and `shot` only when valid, ids only when they name
// something that exists, texts shortened.
struct Finding {
  std::optional<std::int64_t> cut;
  std::optional<std::int64_t> shot;
  std::optional<std::string> beat_id;
  std::optional<std::string> requirement_id;
  zo_contracts::creative::ReviewKind kind = zo_contracts::creative::ReviewKind::other;
  std::string detail;
  std::string suggestion;

  friend bool operator==(const Finding&, const Finding&) = default;
};

// The findings kept and how many were dropped.
struct Findings {
  std::vector<Finding> kept;
  std::size_t dropped = 0;
};

inline constexpr std::size_t kDetailChars = 120;
inline constexpr std::size_t kSuggestionChars = 160;

// Trimmed; past `chars` code points, the first `chars` followed by "…".
std::string shorten(std::string_view text, std::size_t chars);

// model_output_invalid "模型返回的审片结果格式不对" with the reading error as details.
zo_contracts::Result<RawOutput> raw_output(const zo_contracts::json::Value& output);

// Findings on the cuts numbered `cuts` (the group shown).
zo_contracts::Result<Findings> parse_cut_findings(const zo_contracts::json::Value& output,
                                                  std::span<const std::uint64_t> cuts);

// Findings on the plan: beat ids of the script, the number of timeline clips, the ids of the
// active requirements.
zo_contracts::Result<Findings> parse_semantic_findings(const zo_contracts::json::Value& output,
                                                       std::span<const std::string> beat_ids, std::size_t clips,
                                                       std::span<const std::string> requirement_ids);

// A finding with the frame references of its cut (empty for a plan finding).
struct PlacedFinding {
  Finding finding;
  std::vector<std::string> frames;
};

// Appends one model issue (normalised, so it gets its id) and, with a suggestion, one suggestion
// per finding, in order.
void add_findings(zo_contracts::creative::PlanReview& review, std::span<const zo_contracts::Clip> clips,
                  std::span<const PlacedFinding> findings);

// Copies the earlier review's model issues (fresh ids), their first suggestions and its
// `model_review` into `review`; adds the "model" layer when the earlier review ran it.
void carry_over(const zo_contracts::creative::PlanReview& earlier, zo_contracts::creative::PlanReview& review);

}  // namespace zo_workflows::review_model
