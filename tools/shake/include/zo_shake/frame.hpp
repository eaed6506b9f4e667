#pragma once
// Gray analysis frames: one float sample per pixel, and their 2x reduction.

#include <cstdint>
#include <vector>

namespace zo_shake::frame {

// Rows top to bottom, pixels left to right, no padding; values 0 to 255 for frames that come from
// 8-bit gray. `data` holds exactly width × height samples.
struct Gray {
  std::vector<float> data;
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  // A half-size copy (⌊w/2⌋ × ⌊h/2⌋): each output pixel is the mean of a 2×2 block, an odd last
  // column or row dropped; an input below 2 pixels on a side gives zeros (empty when a side is 0).
  Gray downscale2() const;

  friend bool operator==(const Gray&, const Gray&) = default;
};

}  // namespace zo_shake::frame
