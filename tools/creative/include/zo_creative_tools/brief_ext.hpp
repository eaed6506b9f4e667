#pragma once
// What the user and the model choose before a script is written: the brief of a planning run, the
// style parameters a script works with, and the story kind a tool call names.

#include <optional>
#include <string_view>

#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/style.hpp"
#include "zo_creative_tools/refusals.hpp"

namespace zo_creative_tools {

namespace CreativeBriefExt {
// An intent, a valid music range, a positive target length and answered clarifications, in this
// order; the first problem refuses with invalid_brief.
Check validate(const zo_contracts::creative::CreativeBrief& brief);
}  // namespace CreativeBriefExt

namespace StyleParamsExt {
// Ordered shot lengths, shares within [0, 1], at least one use per asset and one camera move;
// the first problem refuses with invalid_script "风格参数无效：…".
Check validate(const zo_contracts::creative::StyleParams& params);
}  // namespace StyleParamsExt

namespace StoryKindExt {
// The kind named by exactly its JSON value (no trimming, no case folding), or none.
std::optional<zo_contracts::creative::StoryKind> parse(std::string_view text);
// The kind as the user reads it: "旅游 Vlog", "生活记录", "活动集锦".
std::string_view label(zo_contracts::creative::StoryKind kind);
}  // namespace StoryKindExt

}  // namespace zo_creative_tools
