/*
 * Decodes JPEG pictures to 8-bit grey, resizes pictures with a triangle filter, and fetches one
 * grey frame of a media asset. Both resize overloads share one routine, which builds a weight
 * table per axis and then filters vertically and horizontally. A frame travels through a file: the
 * backend writes it, it is read back and decoded, and the file is removed before any result is
 * returned. Nothing is kept between calls.
 */
#include "zo_media/gray_frame.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/image_codec.hpp"

namespace zo_media {

namespace {

// Weights of a triangle filter from `n_in` samples to `n_out`: for each output sample the first
// input index and the normalised weights from there on.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  // Output sample o owns the `stride` slots from o * stride; only its first count[o] are used, the
  // rest stay zero.
  std::vector<float> weights;
  std::uint32_t stride = 0;
};

// Both counts must be non-zero: n_out divides, and n_in - 1 would wrap. For 4 samples to 2, output
// 0 has centre 1 and support 2, so it reads inputs 0 to 2 with raw weights 0.75, 0.75 and 0.25,
// each then divided by 1.75.
Taps triangle_taps(std::uint32_t n_in, std::uint32_t n_out) {
  Taps t;
  const float ratio = static_cast<float>(n_in) / static_cast<float>(n_out);
  // Enlarging keeps the radius at 1, which interpolates between neighbours; only a reduction
  // widens the triangle, so that no input is skipped.
  const float scale = std::max(ratio, 1.0f);
  const float support = scale;  // the triangle's radius of 1, widened by the reduction
  // The widest window floor and ceil can give: a support of 2.5 needs up to 7 slots.
  t.stride = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
  t.first.resize(n_out);
  t.count.resize(n_out);
  t.weights.assign(static_cast<std::size_t>(n_out) * t.stride, 0.0f);
  for (std::uint32_t o = 0; o < n_out; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(centre - support));
    auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    left = std::clamp<std::int64_t>(left, 0, n_in - 1);
    // At least one sample stays in the window, so w[0] below exists for each output.
    right = std::clamp<std::int64_t>(right, left + 1, n_in);
    right = std::min<std::int64_t>(right, left + t.stride);
    float* w = &t.weights[static_cast<std::size_t>(o) * t.stride];
    float sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      float x = (static_cast<float>(i) + 0.5f - centre) / scale;
      float v = std::max(0.0f, 1.0f - std::fabs(x));
      w[i - left] = v;
      sum += v;
    }
    if (sum > 0) {
      // Windows cut off at the picture's edge lose weight; dividing by the sum keeps a flat area
      // at its own value there too.
      for (std::int64_t i = 0; i < right - left; ++i) w[i] /= sum;
    } else {
      w[0] = 1.0f;  // a centre exactly between taps of zero weight: take the nearest sample
    }
    t.first[o] = static_cast<std::uint32_t>(left);
    t.count[o] = static_cast<std::uint32_t>(right - left);
  }
  return t;
}

// Rows first, into floats, then columns; rounding only once at the end. `channels` bytes a pixel.
std::vector<std::uint8_t> resize_interleaved(const std::vector<std::uint8_t>& pixels, std::uint32_t in_width,
                                             std::uint32_t in_height, std::size_t channels, std::uint32_t width,
                                             std::uint32_t height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * channels);
  // An empty side gives a zero-filled picture of the requested size, and keeps zeros away from
  // triangle_taps.
  if (in_width == 0 || in_height == 0 || width == 0 || height == 0) return out;
  const Taps rows = triangle_taps(in_height, height);
  const Taps cols = triangle_taps(in_width, width);
  const std::size_t in_row = static_cast<std::size_t>(in_width) * channels;
  const std::size_t out_row = static_cast<std::size_t>(width) * channels;
  // Input width by output height. It must start at zero, because the row pass adds into it.
  std::vector<float> tmp(in_row * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* w = &rows.weights[static_cast<std::size_t>(y) * rows.stride];
    float* dst = &tmp[static_cast<std::size_t>(y) * in_row];
    for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
      const std::uint8_t* src = &pixels[static_cast<std::size_t>(rows.first[y] + k) * in_row];
      // Vertical filtering never mixes columns, so the channels need no separate handling here.
      for (std::size_t x = 0; x < in_row; ++x) dst[x] += w[k] * static_cast<float>(src[x]);
    }
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* src = &tmp[static_cast<std::size_t>(y) * in_row];
    std::uint8_t* dst = &out[static_cast<std::size_t>(y) * out_row];
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = &cols.weights[static_cast<std::size_t>(x) * cols.stride];
      for (std::size_t c = 0; c < channels; ++c) {
        float v = 0;
        for (std::uint32_t k = 0; k < cols.count[x]; ++k) v += w[k] * src[(cols.first[x] + k) * channels + c];
        // Clamped before the cast, since converting an out-of-range float to a byte is undefined.
        dst[x * channels + c] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

}  // namespace

std::expected<GrayImage, std::string> decode_gray_jpeg(std::string_view bytes) {
  // Refused from its header, before the decoder allocates anything of the picture's size.
  const auto refusal = [](std::uint64_t w, std::uint64_t h) -> std::optional<std::string> {
    // The product is taken in 64 bits, so two 32-bit sides cannot wrap past the limit.
    if (w == 0 || h == 0 || w * h > kMaxGrayPixels)
      return fmt::format("picture of {} x {} pixels is not decoded here", w, h);
    return std::nullopt;
  };
  auto decoded = decode_jpeg(bytes, PixelFormat::gray, refusal);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return GrayImage{decoded->width, decoded->height, std::move(decoded->pixels)};
}

// Each axis is scaled on its own; keeping the aspect ratio is up to the caller.
GrayImage resize_triangle(const GrayImage& image, std::uint32_t width, std::uint32_t height) {
  GrayImage out{width, height, {}};
  out.pixels = resize_interleaved(image.pixels, image.width, image.height, 1, width, height);
  return out;
}

// `format` must match how the pixels are stored, as it sets the step between them. Alpha is
// filtered like any other channel, without weighting the colours.
Pixels resize_triangle(const Pixels& image, PixelFormat format, std::uint32_t width, std::uint32_t height) {
  Pixels out{width, height, {}};
  out.pixels = resize_interleaved(image.pixels, image.width, image.height, channels_of(format), width, height);
  return out;
}

// `path` is scratch space: whatever lies there is gone afterwards, on success and on failure.
zo_contracts::Result<GrayImage> gray_frame_at(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                              std::int64_t time_us, std::uint32_t max_width,
                                              const std::filesystem::path& path, std::string_view decode_code) {
  auto taken = backend.frame_at(asset, time_us, max_width, path, FfmpegBackend::Shrink::area);
  // A placeholder error, replaced whenever a frame was taken and not looked at otherwise.
  std::expected<GrayImage, std::string> decoded = std::unexpected(std::string());
  if (taken) {
    auto bytes = zo_basics::read_file(path);
    if (bytes) decoded = decode_gray_jpeg(*bytes);
    else decoded = std::unexpected(bytes.error().details.value_or(bytes.error().message));
  }
  std::error_code ignored;
  // Runs ahead of the error returns so that they leave no file behind; a failed removal does not
  // change the result.
  std::filesystem::remove(path, ignored);
  if (!taken) return std::unexpected(std::move(taken).error());
  // A file that cannot be read back and one that cannot be decoded both carry the caller's
  // `decode_code`; the backend's own error passes through unchanged.
  if (!decoded) return std::unexpected(zo_contracts::ToolError(std::string(decode_code), std::move(decoded).error()));
  return std::move(*decoded);
}

}  // namespace zo_media
