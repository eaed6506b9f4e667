/*
 * Reads a JPEG's stored orientation and turns decoded pixels to match it. The reading half finds
 * the Exif block and looks up one tag in its first directory, falling back to 1. The pixel half
 * expresses each orientation as a start and two strides, so one copy loop serves them all.
 */
#include "zo_media/photo_orientation.hpp"

#include <span>

#include "jpeg_markers.hpp"
#include "tiff_directory.hpp"

namespace zo_media {

namespace {

constexpr std::uint32_t kOrientationTag = 0x0112;

// The orientation tag of IFD0 of a TIFF block (the APP1 payload after "Exif\0\0"); 1 without one.
Orientation tiff_orientation(std::span<const std::uint8_t> block) {
  const auto dir = detail::TiffDirectory::first(detail::TiffBytes(block));
  const detail::TiffEntry* entry = dir ? dir->find(kOrientationTag) : nullptr;
  const auto value = entry ? dir->number(*entry) : std::nullopt;
  // The range is tested before the cast; 0 or 9 gives 1.
  return value && *value >= 1 && *value <= 8 ? static_cast<Orientation>(*value) : 1;
}

}  // namespace

std::expected<Orientation, std::error_code> jpeg_orientation(std::FILE* f) {
  detail::ByteFile bytes(f);
  const auto block = detail::jpeg_exif_block(bytes);
  // Tested before the block, so a read error is not reported as orientation 1.
  if (bytes.failed()) return std::unexpected(*bytes.failed());
  return block ? tiff_orientation(*block) : Orientation{1};
}

// Clockwise degrees; for 2, 4, 5 and 7 the stored picture is mirrored left to right first, which
// this result does not tell.
std::int32_t orientation_rotation(Orientation o) {
  switch (o) {
    case 3:
    case 4:
      return 180;
    case 6:
    case 7:
      return 90;
    case 5:
    case 8:
      return 270;
    default:
      return 0;
  }
}

bool orientation_swaps(Orientation o) { return o >= 5 && o <= 8; }

Pixels upright(const Pixels& stored, PixelFormat format, Orientation o) {
  const std::int64_t w = stored.width, h = stored.height;
  // The size test keeps every index computed below inside the buffer.
  if (o < 2 || o > 8 || stored.pixels.size() != std::size_t(w * h) * channels_of(format)) return stored;
  // Shown pixel (x, y) is stored pixel start + x * dx + y * dy, counted in pixels.
  std::int64_t start = 0, dx = 1, dy = w;
  // For 6 with w = 3, h = 2: start 3, dx -3, dy 1, so the rows read 3 0, 4 1, 5 2.
  switch (o) {
    case 2: start = w - 1, dx = -1, dy = w; break;
    case 3: start = (h - 1) * w + w - 1, dx = -1, dy = -w; break;
    case 4: start = (h - 1) * w, dx = 1, dy = -w; break;
    case 5: start = 0, dx = w, dy = 1; break;
    case 6: start = (h - 1) * w, dx = -w, dy = 1; break;
    case 7: start = (h - 1) * w + w - 1, dx = -w, dy = -1; break;
    case 8: start = w - 1, dx = w, dy = -1; break;
    default: break;
  }
  Pixels out;
  out.width = orientation_swaps(o) ? stored.height : stored.width;
  out.height = orientation_swaps(o) ? stored.width : stored.height;
  const std::size_t n = channels_of(format);
  out.pixels.resize(stored.pixels.size());
  std::uint8_t* dst = out.pixels.data();
  for (std::int64_t y = 0; y < out.height; ++y) {
    std::int64_t at = start + y * dy;
    for (std::int64_t x = 0; x < out.width; ++x, at += dx, dst += n) {
      const std::uint8_t* src = stored.pixels.data() + at * static_cast<std::int64_t>(n);
      for (std::size_t c = 0; c < n; ++c) dst[c] = src[c];
    }
  }
  return out;
}

}  // namespace zo_media
