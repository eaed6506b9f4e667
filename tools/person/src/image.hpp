#pragma once
// Face images: frames and aligned faces read as 8-bit RGB, annotated frames written as JPEG and
// aligned faces as PNG. The format is chosen by the file name's extension (jpg, jpeg, png; ASCII
// case ignored). Every failure is image_error "无法读取或保存人脸图片" with the codec's text.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "zo_contracts/tool_error.hpp"

namespace zo_person::detail {

// Row-major, three bytes per pixel, no padding.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return pixels.data() + (std::size_t{y} * width + x) * 3; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (std::size_t{y} * width + x) * 3;
  }
};

// No picture larger than this on either side is decoded: a sampled frame is at most a few
// thousand pixels wide, and the detector's tensor grows with the pixel count.
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = 64ull * 1024 * 1024;

zo_contracts::ToolError image_error(std::string_view details);

// Grey, palette, 16-bit and alpha pictures are converted to 8-bit RGB (alpha dropped).
zo_contracts::Result<RgbImage> read_image(const std::filesystem::path& path);

// The picture's channels as float planes (values unscaled) of a `frame_width` × `frame_height`
// frame no smaller than the picture, zero padding right and below; `bgr` puts blue first.
std::vector<float> channel_planes(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t frame_width, std::uint32_t frame_height, bool bgr);

// Creates or truncates the file; the format follows the extension as for reading.
zo_contracts::Result<void> write_image(const std::filesystem::path& path, const RgbImage& image);

}  // namespace zo_person::detail
