#pragma once
// The vocabularies of how a window was filmed: camera movement, shot size, camera angle,
// composition devices and depth of field. `Composition` is held as a list and has no `unknown`.

#include "zo_contracts/visual/vocabulary.hpp"

namespace zo_contracts::visual {

// `still` states that the camera did not move; `unknown` that the movement was not determined.
enum class CameraMove {
  still,
  handheld,
  tracking,
  pan,
  tilt,
  push_in,
  pull_out,
  truck,
  pedestal,
  orbit,
  zoom,
  whip_pan,
  aerial,
  unknown
};
ZO_ENUM(CameraMove, "still", "handheld", "tracking", "pan", "tilt", "push_in", "pull_out", "truck", "pedestal", "orbit",
        "zoom", "whip_pan", "aerial", "unknown")

// From widest to tightest.
enum class ShotSize { extreme_wide, wide, full, medium, medium_close, close_up, extreme_close_up, unknown };
ZO_ENUM(ShotSize, "extreme_wide", "wide", "full", "medium", "medium_close", "close_up", "extreme_close_up", "unknown")

enum class CameraAngle { eye_level, high, low, top_down, dutch, unknown };
ZO_ENUM(CameraAngle, "eye_level", "high", "low", "top_down", "dutch", "unknown")

enum class Composition {
  centered,
  rule_of_thirds,
  symmetric,
  leading_lines,
  frame_in_frame,
  foreground_layers,
  negative_space
};
ZO_ENUM(Composition, "centered", "rule_of_thirds", "symmetric", "leading_lines", "frame_in_frame", "foreground_layers",
        "negative_space")

enum class DepthOfField { shallow, deep, unknown };
ZO_ENUM(DepthOfField, "shallow", "deep", "unknown")

}  // namespace zo_contracts::visual
