#pragma once
// The rule review of a project's current timeline against the plan behind it: source, quality and
// reuse checks per clip, the target length, unfilled beats, shooting order, the style's limits, the
// music and its cues, and the cut rules. Reads analyses, writes nothing, never fails.

#include <cstdint>
#include <optional>

#include "zo_contracts/bgm/brief.hpp"
#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/project.hpp"
#include "zo_workflows/plans.hpp"
#include "zo_workflows/review/inputs.hpp"

namespace zo_workflows::review {

// A complete, normalised review with layers ["rules"], the timeline's fingerprint and suggestions;
// `reviewed_at_ms`, `model_review` and `frame_check` stay absent. Missing analyses only mean fewer
// findings.
zo_contracts::creative::PlanReview review_timeline(const zo_contracts::Project& project, const DataRoot& root,
                                                   std::optional<std::int64_t> target_duration_us,
                                                   std::optional<ScriptAndFill> plan, const CaptureTimes& capture,
                                                   const zo_contracts::bgm::BriefBgm* music);

}  // namespace zo_workflows::review
