#pragma once
// The segments of a JPEG before its first scan, read in order from a file with one set of bounds:
// a photo's size, its EXIF orientation and its colour profile are all read through this walk.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "byte_reading.hpp"

namespace zo_media::detail {

// Bytes the walk passes before the first scan, at most: a photo's metadata before its picture
// (EXIF, XMP and its extensions, a profile in chunks, Photoshop's resources) is some megabytes.
inline constexpr std::uint64_t kMostJpegHeaderBytes = 16u << 20;
// 0xFF fill bytes before one marker, at most.
inline constexpr int kMostJpegFill = 64;

// Why a walk ended.
enum class JpegStop {
  scan,        // at the first scan or the end of the picture: every segment before it was met
  no_marker,   // the file ends, or holds a byte other than 0xFF, where a marker belongs
  cut,         // the file ends inside a segment's length, or its payload cannot be passed
  bad_length,  // a segment's length below its own two bytes
  too_many,    // more bytes before the scan, or more fill bytes before one marker, than the bounds above
  failed,      // a read of the file failed (its ByteFile says why)
};

// A segment with a length: its marker and the size of its payload (the bytes after the length).
struct JpegSegment {
  std::uint8_t marker = 0;
  std::size_t size = 0;
};

class JpegMarkers {
 public:
  // The walk of the JPEG at the file's position; none when it does not begin with a start of image
  // (or that read failed). `f` outlives the walk.
  static std::optional<JpegMarkers> open(ByteFile& f);

  // The next segment with a length, its payload not yet read (markers without one are passed, and
  // what was left unread of the last payload is skipped); none at the walk's end, why in stop().
  std::optional<JpegSegment> next();
  JpegStop stop() const { return stop_; }

  // The next `n` bytes of the current payload: false when it holds fewer or the file ends first
  // (or a read fails: the walk ends then).
  bool read(std::uint8_t* out, std::size_t n);
  // What is left of the current payload; none when the file ends first or a read fails.
  std::optional<std::vector<std::uint8_t>> rest();

 private:
  explicit JpegMarkers(ByteFile& f) : f_(&f) {}
  std::optional<JpegSegment> end(JpegStop why);
  // The stop of a read that got fewer bytes than it asked: `short_stop` at the file's end.
  std::optional<JpegSegment> end_of_read(JpegStop short_stop);

  ByteFile* f_;
  std::size_t left_ = 0;      // bytes of the current payload not read
  std::uint64_t passed_ = 2;  // bytes from the start of image to the current marker
  bool ended_ = false;
  JpegStop stop_ = JpegStop::scan;
};

// The TIFF block of the JPEG's first APP1 "Exif" segment (what follows its "Exif\0\0"), the walk
// begun at the file's position: none when there is none before the first scan or the walk ends
// first (a read that failed is kept in `f`).
std::optional<std::vector<std::uint8_t>> jpeg_exif_block(ByteFile& f);

}  // namespace zo_media::detail
