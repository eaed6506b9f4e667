#pragma once
// Small grey pictures of single frames, for the analyses that compare what a video shows at two
// times: a frame taken as a JPEG file, decoded to its luma plane and resampled.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/image_codec.hpp"

namespace zo_media {

class FfmpegBackend;

// 8-bit luma, row by row.
struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  friend bool operator==(const GrayImage&, const GrayImage&) = default;
};

// Largest picture decoded here, in pixels: the frames compared are at most 160 pixels wide, so
// only a video of absurd proportions comes near it.
inline constexpr std::uint64_t kMaxGrayPixels = 16u << 20;

// The luma plane of a JPEG image; the decoder's error text when the bytes are no JPEG image, or
// when the picture is larger than kMaxGrayPixels.
std::expected<GrayImage, std::string> decode_gray_jpeg(std::string_view bytes);

// `image` resampled to width × height (both at least 1) with a triangle filter whose support
// widens with the reduction, so every source pixel counts when shrinking.
GrayImage resize_triangle(const GrayImage& image, std::uint32_t width, std::uint32_t height);
// The same for interleaved pixels of `format`, each channel on its own.
Pixels resize_triangle(const Pixels& image, PixelFormat format, std::uint32_t width, std::uint32_t height);

// The frame of `asset` at `time_us`, shrunk by area to at most `max_width` wide (frame_at with
// Shrink::area), through a JPEG file at `path` that is removed again whatever happens. The errors
// of frame_at are passed on; a file that cannot be read or decoded gives `decode_code` with the
// decoder's text as message.
zo_contracts::Result<GrayImage> gray_frame_at(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                              std::int64_t time_us, std::uint32_t max_width,
                                              const std::filesystem::path& path, std::string_view decode_code);

}  // namespace zo_media
