/*
 * Walks a JPEG's markers in file order and hands out those that carry a length, so a caller can
 * read or skip each payload. A walk starts with open, next moves to a segment, and read or rest
 * take bytes from it. They share left_: reads lower it and next seeks past the remainder, so the
 * file position must not be moved between calls.
 */
#include "jpeg_markers.hpp"

#include <string_view>

namespace zo_media::detail {

std::optional<JpegMarkers> JpegMarkers::open(ByteFile& f) {
  std::uint8_t soi[2];
  if (!f.read_exact(soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8) return std::nullopt;
  return JpegMarkers(f);
}

std::optional<JpegSegment> JpegMarkers::end(JpegStop why) {
  ended_ = true;
  stop_ = why;
  left_ = 0;
  return std::nullopt;
}

std::optional<JpegSegment> JpegMarkers::end_of_read(JpegStop short_stop) {
  return end(f_->failed() ? JpegStop::failed : short_stop);
}

std::optional<JpegSegment> JpegMarkers::next() {
  if (ended_) return std::nullopt;
  if (left_ && !f_->seek(static_cast<long>(left_), SEEK_CUR)) return end_of_read(JpegStop::cut);
  left_ = 0;
  for (;;) {
    if (passed_ > kMostJpegHeaderBytes) return end(JpegStop::too_many);
    std::uint8_t byte = 0;
    if (!f_->read_exact(&byte, 1)) return end_of_read(JpegStop::no_marker);
    if (byte != 0xFF) return end(JpegStop::no_marker);
    int fill = 0;
    do {
      if (!f_->read_exact(&byte, 1)) return end_of_read(JpegStop::no_marker);
      // The count includes the marker code, so at most 64 bytes of 0xFF, the first included, may
      // precede it.
      if (++fill > kMostJpegFill) return end(JpegStop::too_many);
    } while (byte == 0xFF);
    passed_ += 1 + std::uint64_t(fill);
    // Markers without a length.
    if (byte == 0x01 || (byte >= 0xD0 && byte <= 0xD8)) continue;
    if (byte == 0xDA || byte == 0xD9) return end(JpegStop::scan);
    std::uint8_t length[2];
    if (!f_->read_exact(length, 2)) return end_of_read(JpegStop::cut);
    if (be16(length) < 2) return end(JpegStop::bad_length);
    passed_ += be16(length);
    // The length counts its own two bytes: 16 leaves a payload of 14, and 2 leaves an empty one.
    left_ = be16(length) - 2;
    return JpegSegment{byte, left_};
  }
}

bool JpegMarkers::read(std::uint8_t* out, std::size_t n) {
  // A request beyond the payload consumes nothing and does not end the walk.
  if (n > left_) return false;
  left_ -= n;
  if (f_->read_exact(out, n)) return true;
  if (f_->failed()) end(JpegStop::failed);
  return false;
}

std::optional<std::vector<std::uint8_t>> JpegMarkers::rest() {
  std::vector<std::uint8_t> out(left_);
  if (!read(out.data(), out.size())) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> jpeg_exif_block(ByteFile& f) {
  auto walk = JpegMarkers::open(f);
  if (!walk) return std::nullopt;
  static constexpr std::string_view kExif{"Exif\0\0", 6};
  while (const auto segment = walk->next()) {
    // The signature takes six bytes, so a payload must be longer to hold anything after it, and
    // the comparison below needs all six.
    if (segment->marker != 0xE1 || segment->size <= kExif.size()) continue;
    auto data = walk->rest();
    if (!data) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(data->data()), kExif.size()) == kExif) {
      data->erase(data->begin(), data->begin() + kExif.size());
      return data;
    }
  }
  // The first scan, the end, or a walk that could go no further: no EXIF before it.
  return std::nullopt;
}

}  // namespace zo_media::detail
