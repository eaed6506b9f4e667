#pragma once
// Checks on an output profile shared by the project store, timeline validation, assembly, trimming
// and the frame renderer.

#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_basics {

// Whether the profile can be encoded as H.264: width and height non-zero and even, frame rate with
// non-zero numerator and denominator (no upper bounds). Else invalid_profile
// "H.264 输出宽高必须为正偶数，帧率必须为正有理数".
zo_contracts::Result<void> validate(const zo_contracts::RenderProfile& profile);

}  // namespace zo_basics
