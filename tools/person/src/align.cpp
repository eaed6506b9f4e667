/*
 * Turns a detected face into a small square picture whose five landmarks lie as near as possible
 * to fixed template positions. align() brings the landmarks into the stored frame's pixels,
 * fit_similarity() finds the rotation, scale and shift that carry them to the template, and
 * warp_face() samples the frame through the inverse of that transform. The output is written only
 * after the frame was read and the fit succeeded.
 */
#include "zo_person/align.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "frame_path.hpp"
#include "image.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_contracts/numeric.hpp"

namespace zo_person {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

// The template's centroid and its points about it, in output pixels.
constexpr double kCentroidX = 56.02616;
constexpr double kCentroidY = 71.90078;
// Row i is matched with landmark i, so both must keep the same order. Each column sums to zero,
// which lets the shift be solved apart from the rotation and scale.
constexpr std::array<std::array<double, 2>, 5> kCentred = {{
    {-17.73156, -20.20448},
    {17.50564, -20.39938},
    {-0.00096, -0.16418},
    {-14.47686, 20.46472},
    {14.70374, 20.30332},
}};
constexpr double kTiny = 2.220446049250313e-16;  // 2^-52

}  // namespace

// Least-squares fit of x' = a*x - b*y + cx and y' = b*x + a*y + cy. Unrotated landmarks at twice
// the template's spacing give a = 0.5 and b = 0. This form cannot mirror a face.
Result<Similarity> fit_similarity(const std::array<std::array<double, 2>, 5>& points) {
  double mx = 0, my = 0;
  for (const auto& p : points) {
    mx += p[0];
    my += p[1];
  }
  mx /= 5;
  my /= 5;
  double q = 0, sa = 0, sb = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const double dx = points[i][0] - mx, dy = points[i][1] - my;
    const double tx = kCentred[i][0], ty = kCentred[i][1];
    q += dx * dx + dy * dy;
    sa += tx * dx + ty * dy;
    sb += dx * ty - dy * tx;
  }
  // q is the landmarks' squared spread about their mean, 0 when all five coincide. The negated
  // comparison refuses NaN too.
  if (!(q > kTiny) || !std::isfinite(q)) return std::unexpected(ToolError("invalid_face", "人脸关键点无法对齐"));
  Similarity m;
  m.a = sa / q;
  m.b = sb / q;
  const double r = m.a * m.a + m.b * m.b;
  // r is the squared scale, by which warp_face() divides.
  if (!(r > kTiny) || !std::isfinite(r)) return std::unexpected(ToolError("invalid_face", "人脸对齐变换退化"));
  m.cx = kCentroidX - m.a * mx + m.b * my;
  m.cy = kCentroidY - m.b * mx - m.a * my;
  return m;
}

std::vector<std::uint8_t> warp_face(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                    const Similarity& m) {
  std::vector<std::uint8_t> out(std::size_t{kAlignedSide} * kAlignedSide * 3, 0);
  const double r = m.a * m.a + m.b * m.b;
  const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
  for (std::uint32_t y = 0; y < kAlignedSide; ++y)
    for (std::uint32_t x = 0; x < kAlignedSide; ++x) {
      const double u = x - m.cx, v = y - m.cy;
      // Inverse mapping: starting from output pixels leaves no holes, whatever the scale.
      const double sx = (m.a * u + m.b * v) / r, sy = (m.a * v - m.b * u) / r;
      const double fx0 = std::floor(sx), fy0 = std::floor(sy);
      const double fx = sx - fx0, fy = sy - fy0;
      const auto x0 = zo_contracts::saturating_cast<std::int64_t>(fx0);
      const auto y0 = zo_contracts::saturating_cast<std::int64_t>(fy0);
      const struct {
        std::int64_t x, y;
        double weight;
      } taps[] = {{x0, y0, (1 - fx) * (1 - fy)}, {x0 + 1, y0, fx * (1 - fy)},
                  {x0, y0 + 1, (1 - fx) * fy}, {x0 + 1, y0 + 1, fx * fy}};
      double sum[3] = {0, 0, 0};
      for (const auto& t : taps) {
        // A neighbour outside the frame adds nothing and the other weights are not raised, so the
        // picture fades to black there.
        if (t.x < 0 || t.x >= w || t.y < 0 || t.y >= h) continue;
        const std::uint8_t* px = rgb.data() + (static_cast<std::size_t>(t.y) * width + static_cast<std::size_t>(t.x)) * 3;
        for (int c = 0; c < 3; ++c) sum[c] += t.weight * px[c];
      }
      std::uint8_t* o = out.data() + (std::size_t{y} * kAlignedSide + x) * 3;
      for (int c = 0; c < 3; ++c)
        o[c] = static_cast<std::uint8_t>(std::clamp(zo_contracts::saturating_round<int>(sum[c]), 0, 255));
    }
  return out;
}

Result<void> align(const zo_contracts::analysis::FaceObservation& face, const fs::path& data_root,
                   const fs::path& output) {
  const fs::path image_file = ZO_TRY(detail::frame_image(data_root, face.image_path));
  const detail::RgbImage frame = ZO_TRY(detail::read_image(image_file));
  std::array<std::array<double, 2>, 5> points{};
  for (std::size_t i = 0; i < 5; ++i) {
    // Landmarks are in source pixels: x = 960 of a source 1920 wide becomes 640 in a frame 1280
    // wide.
    points[i][0] = static_cast<double>(face.landmarks[i][0]) * frame.width / face.source_width;
    points[i][1] = static_cast<double>(face.landmarks[i][1]) * frame.height / face.source_height;
  }
  const Similarity m = ZO_TRY(fit_similarity(points));
  detail::RgbImage aligned{kAlignedSide, kAlignedSide, warp_face(frame.pixels, frame.width, frame.height, m)};
  if (output.has_parent_path()) ZO_TRY(zo_basics::create_folders(output.parent_path()));
  return detail::write_image(output, aligned);
}

}  // namespace zo_person
