#include "jpeg_markers.hpp"

#include "byte_reading.hpp"

namespace zo_media::detail {

std::optional<JpegMarkers> JpegMarkers::open(std::FILE* f) {
  std::uint8_t soi[2];
  if (!read_exact(f, soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8) return std::nullopt;
  return JpegMarkers(f);
}

std::optional<JpegSegment> JpegMarkers::end(JpegStop why) {
  ended_ = true;
  stop_ = why;
  left_ = 0;
  return std::nullopt;
}

std::optional<JpegSegment> JpegMarkers::next() {
  if (ended_) return std::nullopt;
  if (left_ && std::fseek(f_, static_cast<long>(left_), SEEK_CUR) != 0) return end(JpegStop::cut);
  left_ = 0;
  for (;;) {
    if (markers_ == kMostJpegMarkers) return end(JpegStop::too_many);
    ++markers_;
    std::uint8_t byte = 0;
    if (!read_exact(f_, &byte, 1) || byte != 0xFF) return end(JpegStop::no_marker);
    int fill = 0;
    do {
      if (!read_exact(f_, &byte, 1)) return end(JpegStop::no_marker);
      if (++fill > kMostJpegFill) return end(JpegStop::too_many);
    } while (byte == 0xFF);
    // Markers without a length.
    if (byte == 0x01 || (byte >= 0xD0 && byte <= 0xD8)) continue;
    if (byte == 0xDA || byte == 0xD9) return end(JpegStop::scan);
    std::uint8_t length[2];
    if (!read_exact(f_, length, 2)) return end(JpegStop::cut);
    if (be16(length) < 2) return end(JpegStop::bad_length);
    left_ = be16(length) - 2;
    return JpegSegment{byte, left_};
  }
}

bool JpegMarkers::read(std::uint8_t* out, std::size_t n) {
  if (n > left_) return false;
  left_ -= n;
  return read_exact(f_, out, n);
}

std::optional<std::vector<std::uint8_t>> JpegMarkers::rest() {
  std::vector<std::uint8_t> out(left_);
  if (!read(out.data(), out.size())) return std::nullopt;
  return out;
}

}  // namespace zo_media::detail
