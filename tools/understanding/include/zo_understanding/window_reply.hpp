#pragma once
// A model's reply for one window turned into the window's segment, with a note for every part of
// the reply that had to be recovered, defaulted, completed or dropped.

#include <utility>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/context.hpp"
#include "zo_contracts/visual/segment.hpp"
#include "zo_understanding/scene_facts.hpp"

namespace zo_understanding {

// The answer is the reply's "output" object, or else the first JSON object found in the text of
// its "content" blocks (a fenced block, then the span from the first "{" to the last "}"). Claims
// without text are dropped, unknown kinds become observations, cited ids are completed to the
// window's ids or dropped (a claim left with none cites every frame), a missing description is
// built from the claims and a missing title taken from it; person-group references follow from
// the cited evidence. Fails with "invalid_visual_output" when no claim is usable or the result
// still breaks visual_checks::validate; context errors keep their own code.
zo_contracts::Result<std::pair<zo_contracts::visual::VisualSegment, AdjustmentNotes>> normalize_window_response(
    const zo_contracts::visual::VisualContext& context, const zo_contracts::json::Value& reply);

}  // namespace zo_understanding
