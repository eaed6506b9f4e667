#include "zo_media/gray_frame.hpp"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_media/ffmpeg_backend.hpp"

namespace zo_media {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back into
// decode_gray_jpeg with the message kept. The state lives on the heap, reached through the
// decoder's client_data, so nothing the jump skips needs destroying.
struct JpegState {
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  std::jmp_buf back{};
  char message[JMSG_LENGTH_MAX] = {};
  bool created = false;
  GrayImage out;

  ~JpegState() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

[[noreturn]] void jump_back(j_common_ptr info) {
  auto* state = static_cast<JpegState*>(info->client_data);
  (*info->err->format_message)(info, state->message);
  std::longjmp(state->back, 1);
}

void no_warnings(j_common_ptr, int) {}

// Weights of a triangle filter from `n_in` samples to `n_out`: for each output sample the first
// input index and the normalised weights from there on.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;
  std::uint32_t stride = 0;
};

Taps triangle_taps(std::uint32_t n_in, std::uint32_t n_out) {
  Taps t;
  const float ratio = static_cast<float>(n_in) / static_cast<float>(n_out);
  const float scale = std::max(ratio, 1.0f);
  const float support = scale;  // the triangle's radius of 1, widened by the reduction
  t.stride = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
  t.first.resize(n_out);
  t.count.resize(n_out);
  t.weights.assign(static_cast<std::size_t>(n_out) * t.stride, 0.0f);
  for (std::uint32_t o = 0; o < n_out; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(centre - support));
    auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    left = std::clamp<std::int64_t>(left, 0, n_in - 1);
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
      for (std::int64_t i = 0; i < right - left; ++i) w[i] /= sum;
    } else {
      w[0] = 1.0f;  // a centre exactly between taps of zero weight: take the nearest sample
    }
    t.first[o] = static_cast<std::uint32_t>(left);
    t.count[o] = static_cast<std::uint32_t>(right - left);
  }
  return t;
}

}  // namespace

std::expected<GrayImage, std::string> decode_gray_jpeg(std::string_view bytes) {
  auto state = std::make_unique<JpegState>();
  JpegState& s = *state;
  s.info.err = jpeg_std_error(&s.err);
  s.info.client_data = &s;
  s.err.error_exit = jump_back;
  s.err.emit_message = no_warnings;
  if (setjmp(s.back)) return std::unexpected(std::string(s.message));
  jpeg_create_decompress(&s.info);
  s.created = true;
  jpeg_mem_src(&s.info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&s.info, TRUE);
  // Refused from its header, before the decoder allocates anything of the picture's size.
  const std::uint64_t w = s.info.image_width;
  const std::uint64_t h = s.info.image_height;
  if (w == 0 || h == 0 || w * h > kMaxGrayPixels) {
    return std::unexpected(fmt::format("picture of {} x {} pixels is not decoded here", w, h));
  }
  s.info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&s.info);
  if (s.info.output_width != w || s.info.output_height != h || s.info.output_components != 1) {
    return std::unexpected(std::string("unexpected JPEG output format"));
  }
  s.out.width = static_cast<std::uint32_t>(w);
  s.out.height = static_cast<std::uint32_t>(h);
  s.out.pixels.resize(w * h);
  while (s.info.output_scanline < s.info.output_height) {
    JSAMPROW row = s.out.pixels.data() + static_cast<std::size_t>(s.info.output_scanline) * w;
    jpeg_read_scanlines(&s.info, &row, 1);
  }
  jpeg_finish_decompress(&s.info);
  return std::move(s.out);
}

GrayImage resize_triangle(const GrayImage& image, std::uint32_t width, std::uint32_t height) {
  GrayImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height)};
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return out;
  // Rows first, into floats, then columns; rounding only once at the end.
  const Taps rows = triangle_taps(image.height, height);
  const Taps cols = triangle_taps(image.width, width);
  std::vector<float> tmp(static_cast<std::size_t>(image.width) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* w = &rows.weights[static_cast<std::size_t>(y) * rows.stride];
    float* dst = &tmp[static_cast<std::size_t>(y) * image.width];
    for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
      const std::uint8_t* src = &image.pixels[static_cast<std::size_t>(rows.first[y] + k) * image.width];
      for (std::uint32_t x = 0; x < image.width; ++x) dst[x] += w[k] * static_cast<float>(src[x]);
    }
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* src = &tmp[static_cast<std::size_t>(y) * image.width];
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = &cols.weights[static_cast<std::size_t>(x) * cols.stride];
      float v = 0;
      for (std::uint32_t k = 0; k < cols.count[x]; ++k) v += w[k] * src[cols.first[x] + k];
      out.pixels[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
    }
  }
  return out;
}

zo_contracts::Result<GrayImage> gray_frame_at(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                              std::int64_t time_us, std::uint32_t max_width,
                                              const std::filesystem::path& path, std::string_view decode_code) {
  auto taken = backend.frame_at(asset, time_us, max_width, path);
  std::expected<GrayImage, std::string> decoded = std::unexpected(std::string());
  if (taken) {
    auto bytes = zo_basics::read_file(path);
    if (bytes) decoded = decode_gray_jpeg(*bytes);
    else decoded = std::unexpected(bytes.error().details.value_or(bytes.error().message));
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!taken) return std::unexpected(std::move(taken).error());
  if (!decoded) return std::unexpected(zo_contracts::ToolError(std::string(decode_code), std::move(decoded).error()));
  return std::move(*decoded);
}

}  // namespace zo_media
