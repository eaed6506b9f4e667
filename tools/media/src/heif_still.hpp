#pragma once
// HEIC/HEIF stills: this platform's ffmpeg cannot read them, so libheif reads their header for the
// probe and decodes the primary picture (tile grid, rotation, mirror and crop applied) into a
// temporary file that ffmpeg then reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stated_colour.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/temp_folder.hpp"

namespace zo_media::detail {

// Whether the path names a HEIF still by its extension (heic, heif; ASCII case ignored).
bool is_heif_path(const std::filesystem::path& p);

// What the file's boxes tell about its primary picture, without decoding it.
struct HeifHeader {
  // As displayed: after the rotation, mirror and crop the decoder applies.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The codec of the file's pictures by its brand ("hevc", "av1"), absent when unknown.
  std::optional<std::string> codec;
};

// A file libheif cannot read gives media_error "{label} 执行失败" with libheif's reason; an open or
// a read of it that failed, file_io_error.
zo_contracts::Result<HeifHeader> read_heif_header(const std::filesystem::path& source, std::string_view label);

// The colour the primary picture's colr box states (a profile, or nclx primaries and transfer);
// empty when there is none, or the file is not there or is refused by libheif (its decode names
// that). An open or a read of the file that failed (tells_of_file) is the error.
zo_contracts::Result<StatedColour> heif_stated_colour(const std::filesystem::path& source);

// The TIFF block of the primary picture's Exif item (what follows the offset its header gives), of
// kMostHeifExifBytes at most; none when it has none, or libheif refuses the file. An open or a read
// of the file that failed is the error.
inline constexpr std::size_t kMostHeifExifBytes = 1u << 20;
zo_contracts::Result<std::optional<std::vector<std::uint8_t>>> heif_exif_block(const std::filesystem::path& source);

// A decoded HEIF picture in a private temporary folder, removed with the value. 8-bit full-range
// BT.601 pictures without alpha (phone photos) are written as their YUV 4:2:0 planes in a Y4M file,
// which ffmpeg reads and converts as libheif would, without an RGB pass; any other picture is
// converted to RGB(A) by libheif and written as a PNG.
class HeifPicture {
 public:
  // Failures as for read_heif_header; the folder or file cannot be written: io_error or media_error.
  static zo_contracts::Result<HeifPicture> decode(const std::filesystem::path& source, std::string_view label);
  HeifPicture(HeifPicture&&) noexcept = default;
  HeifPicture& operator=(HeifPicture&&) = delete;

  // The picture file ffmpeg reads (one frame at 25 per second, like a still image file).
  const std::filesystem::path& path() const { return file_; }

 private:
  explicit HeifPicture(TempFolder dir) : dir_(std::move(dir)) {}
  TempFolder dir_;
  std::filesystem::path file_;
};

}  // namespace zo_media::detail
