#include "zo_media/photo_orientation.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace zo_media {

namespace {

// Segments looked at before giving up; real files hold a handful before their first scan.
constexpr int kMaxSegments = 64;
// 0xFF fill bytes allowed before one marker.
constexpr int kMaxFill = 64;
constexpr std::uint16_t kOrientationTag = 0x0112;

bool read_exact(std::FILE* f, std::uint8_t* out, std::size_t n) { return std::fread(out, 1, n, f) == n; }

// The orientation tag of IFD0 of a TIFF block (the APP1 payload after "Exif\0\0"); 1 without one.
Orientation tiff_orientation(const std::vector<std::uint8_t>& t) {
  const std::size_t n = t.size();
  if (n < 8) return 1;
  bool little;
  if (t[0] == 'I' && t[1] == 'I') little = true;
  else if (t[0] == 'M' && t[1] == 'M') little = false;
  else return 1;
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? t[at] | (t[at + 1] << 8) : (t[at] << 8) | t[at + 1];
  };
  auto u32 = [&](std::size_t at) -> std::uint64_t {
    return little ? u16(at) | (std::uint64_t{u16(at + 2)} << 16) : (std::uint64_t{u16(at)} << 16) | u16(at + 2);
  };
  if (u16(2) != 42) return 1;
  const std::uint64_t ifd = u32(4);
  if (ifd + 2 > n) return 1;
  const std::uint32_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t e = ifd + 2 + std::uint64_t{12} * i;
    if (e + 12 > n) break;
    if (u16(e) != kOrientationTag) continue;
    const std::uint32_t type = u16(e + 2);
    if (u32(e + 4) < 1) return 1;
    std::uint64_t value = 0;
    if (type == 3) value = u16(e + 8);        // SHORT
    else if (type == 4) value = u32(e + 8);   // LONG
    return value >= 1 && value <= 8 ? static_cast<Orientation>(value) : 1;
  }
  return 1;
}

}  // namespace

Orientation jpeg_orientation(std::FILE* f) {
  std::array<std::uint8_t, 2> soi{};
  if (!read_exact(f, soi.data(), 2) || soi[0] != 0xFF || soi[1] != 0xD8) return 1;
  for (int segment = 0; segment < kMaxSegments; ++segment) {
    std::uint8_t byte = 0;
    if (!read_exact(f, &byte, 1) || byte != 0xFF) return 1;
    int fill = 0;
    do {
      if (!read_exact(f, &byte, 1) || ++fill > kMaxFill) return 1;
    } while (byte == 0xFF);
    const std::uint8_t marker = byte;
    // Markers without a length.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    // The first scan or the end: no orientation before it.
    if (marker == 0xDA || marker == 0xD9) return 1;
    std::array<std::uint8_t, 2> len{};
    if (!read_exact(f, len.data(), 2)) return 1;
    const std::size_t length = (std::size_t{len[0]} << 8) | len[1];
    if (length < 2) return 1;
    const std::size_t payload = length - 2;
    static constexpr std::string_view kExif{"Exif\0\0", 6};
    if (marker == 0xE1 && payload > kExif.size()) {
      std::vector<std::uint8_t> data(payload);
      if (!read_exact(f, data.data(), payload)) return 1;
      if (std::string_view(reinterpret_cast<const char*>(data.data()), kExif.size()) == kExif)
        return tiff_orientation(std::vector<std::uint8_t>(data.begin() + kExif.size(), data.end()));
      continue;
    }
    if (std::fseek(f, static_cast<long>(payload), SEEK_CUR) != 0) return 1;
  }
  return 1;
}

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
  if (o < 2 || o > 8 || stored.pixels.size() != std::size_t(w * h) * channels_of(format)) return stored;
  // Shown pixel (x, y) is stored pixel start + x * dx + y * dy, counted in pixels.
  std::int64_t start = 0, dx = 1, dy = w;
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
