#pragma once
// The segments of a JPEG before its first scan, read in order from a file with one set of bounds:
// a photo's size, its EXIF orientation and its colour profile are all read through this walk.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace zo_media::detail {

// Markers looked at before the first scan, at most; real files hold a handful.
inline constexpr int kMostJpegMarkers = 64;
// 0xFF fill bytes before one marker, at most.
inline constexpr int kMostJpegFill = 64;

// Why a walk ended.
enum class JpegStop {
  scan,        // at the first scan or the end of the picture: every segment before it was met
  no_marker,   // the file ends, or holds a byte other than 0xFF, where a marker belongs
  cut,         // the file ends inside a segment's length, or its payload cannot be passed
  bad_length,  // a segment's length below its own two bytes
  too_many,    // more markers, or more fill bytes before one, than the bounds above
};

// A segment with a length: its marker and the size of its payload (the bytes after the length).
struct JpegSegment {
  std::uint8_t marker = 0;
  std::size_t size = 0;
};

class JpegMarkers {
 public:
  // The walk of the JPEG at the file's position; none when it does not begin with a start of image.
  static std::optional<JpegMarkers> open(std::FILE* f);

  // The next segment with a length, its payload not yet read (markers without one are passed, and
  // what was left unread of the last payload is skipped); none at the walk's end, why in stop().
  std::optional<JpegSegment> next();
  JpegStop stop() const { return stop_; }

  // The next `n` bytes of the current payload: false when it holds fewer or the file ends first.
  bool read(std::uint8_t* out, std::size_t n);
  // What is left of the current payload; none when the file ends first.
  std::optional<std::vector<std::uint8_t>> rest();

 private:
  explicit JpegMarkers(std::FILE* f) : f_(f) {}
  std::optional<JpegSegment> end(JpegStop why);

  std::FILE* f_;
  std::size_t left_ = 0;  // bytes of the current payload not read
  int markers_ = 0;
  bool ended_ = false;
  JpegStop stop_ = JpegStop::scan;
};

}  // namespace zo_media::detail
