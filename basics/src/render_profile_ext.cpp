/*
 * Refuses a render profile whose width or height is zero or odd, or whose frame rate has a zero
 * numerator or denominator.
 */
#include "zo_basics/render_profile_ext.hpp"

namespace zo_basics {

zo_contracts::Result<void> validate(const zo_contracts::RenderProfile& p) {
  const bool ok = p.width != 0 && p.height != 0 && p.width % 2 == 0 && p.height % 2 == 0 && p.frame_rate.num != 0 &&
                  p.frame_rate.den != 0;
  if (!ok)
    return std::unexpected(zo_contracts::ToolError("invalid_profile", "H.264 输出宽高必须为正偶数，帧率必须为正有理数"));
  return {};
}

}  // namespace zo_basics
