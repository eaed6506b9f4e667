#pragma once
// The size and frame rate of an output video, and the exact ratio used for frame rates and time
// bases. Readers check form and range only; whether a profile can be encoded is checked where it
// is used.

#include <cstdint>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts {

struct Rational {
  std::uint32_t num = 0;
  std::uint32_t den = 0;

  friend bool operator==(const Rational&, const Rational&) = default;
};
ZO_RECORD(Rational, ZO_F(num), ZO_F(den))

struct RenderProfile {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Rational frame_rate{};

  // Portrait when narrower than tall.
  bool portrait() const { return width < height; }

  friend bool operator==(const RenderProfile&, const RenderProfile&) = default;
};
ZO_RECORD(RenderProfile, ZO_F(width), ZO_F(height), ZO_F(frame_rate))

}  // namespace zo_contracts
