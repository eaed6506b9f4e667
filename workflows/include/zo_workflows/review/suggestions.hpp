#pragma once
// Advice from a review's findings: each finding with advice for its kind becomes one suggestion
// naming the shot in plan terms; repeated texts are kept once. Pure functions.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/clip.hpp"
#include "zo_contracts/creative/review.hpp"
#include "zo_workflows/review/inputs.hpp"

namespace zo_workflows::review {

// The suggestions "s1", "s2", … of the review's findings, in finding order. `clips` are the
// timeline's clips in order.
std::vector<zo_contracts::creative::ReviewSuggestion> suggestions(const zo_contracts::creative::PlanReview& review,
                                                                  std::span<const zo_contracts::Clip> clips,
                                                                  std::optional<ScriptAndFill> plan);

// "第 b 段 · 镜头 s", "第 b 段", or "时间线第 a 个镜头（m:ss 处）" for the clip with this id; none when
// no clip has it.
std::optional<std::string> clip_label(std::span<const zo_contracts::Clip> clips, std::string_view clip_id,
                                      std::optional<ScriptAndFill> plan);

}  // namespace zo_workflows::review
