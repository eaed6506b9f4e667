#pragma once
// A photo's EXIF orientation: read from a JPEG's APP1 "Exif" segment with a bounded reader, and the
// turn that shows the stored pixels upright, as ffmpeg's decoding and image viewers show them.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <system_error>

#include "zo_media/image_codec.hpp"

namespace zo_media {

// The TIFF tag's values: 1 as stored, 2 mirrored left to right, 3 turned 180°, 4 mirrored top to
// bottom, 5 transposed, 6 turned 90° clockwise, 7 transversed, 8 turned 270° clockwise.
using Orientation = std::uint8_t;

// The orientation of the JPEG read from the file's current position (its start): 1 for a file that
// is no JPEG, has no such tag or holds one that cannot be read. It reads the segments before the
// first scan only, a bounded number of bytes of them, and one APP1 segment at most (64 KiB). A read
// of the file that failed (not its end) is the system's error.
std::expected<Orientation, std::error_code> jpeg_orientation(std::FILE* file);

// The clockwise turn, in degrees, that shows the picture (a mirrored one mirrored left to right
// first), and whether showing it exchanges its width and height.
std::int32_t orientation_rotation(Orientation o);
bool orientation_swaps(Orientation o);

// The stored picture as shown: turned and mirrored by the orientation (an unknown value leaves it).
Pixels upright(const Pixels& stored, PixelFormat format, Orientation o);

}  // namespace zo_media
