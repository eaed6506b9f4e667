#pragma once
// What a still's file says of its colour, as its readers (the stills' own, libheif's) give it to
// the colour conversion.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace zo_media::detail {

// What a still's file says of its colour.
struct StatedColour {
  // An embedded ICC profile; empty when there is none.
  std::vector<std::uint8_t> icc;
  // From a HEIF colour box without a profile: the CIE xy of red, green, blue and white, and the
  // transfer by its H.273 code.
  std::optional<std::array<float, 8>> primaries_xy;
  int transfer = 2;
};

}  // namespace zo_media::detail
