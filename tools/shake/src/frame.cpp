/*
 * Halves a gray frame by averaging each 2 × 2 block, which is how the motion estimator gets its
 * coarser pyramid levels.
 */
#include "zo_shake/frame.hpp"

namespace zo_shake::frame {

Gray Gray::downscale2() const {
  Gray out;
  // Integer division drops an odd last column or row: 5 × 3 becomes 2 × 1, read from columns 0–3
  // and rows 0–1.
  out.width = width / 2;
  out.height = height / 2;
  out.data.assign(out.width * out.height, 0.0f);
  if (width < 2 || height < 2) return out;
  for (std::uint64_t y = 0; y < out.height; ++y) {
    const float* r0 = data.data() + (2 * y) * width;
    const float* r1 = r0 + width;
    float* o = out.data.data() + y * out.width;
    for (std::uint64_t x = 0; x < out.width; ++x) {
      // This order of addition, in single precision.
      o[x] = (((r0[2 * x] + r0[2 * x + 1]) + r1[2 * x]) + r1[2 * x + 1]) * 0.25f;
    }
  }
  return out;
}

}  // namespace zo_shake::frame
