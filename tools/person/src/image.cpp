/*
 * Reads and writes the analysis's JPEG and PNG pictures as packed 8-bit RGB and lays pixels out as
 * model input. Both directions choose the codec by file extension alone. Reading has the size
 * checked from the header before decoding; writing encodes the whole picture before the target is
 * replaced. channel_planes() then turns the packed pixels into the separate float planes that
 * detection and embedding run on.
 */
#include "image.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_media/image_codec.hpp"
#include "zo_media/import_scan.hpp"

namespace zo_person::detail {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

enum class Format { jpeg, png, unknown };

Format format_of(const fs::path& path) {
  static constexpr std::string_view kJpeg[] = {"jpg", "jpeg"};
  static constexpr std::string_view kPng[] = {"png"};
  if (zo_media::has_extension(path, kJpeg)) return Format::jpeg;
  if (zo_media::has_extension(path, kPng)) return Format::png;
  return Format::unknown;
}

// Annotated frames are written at the usual IJG quality.
constexpr int kJpegQuality = 75;

std::unexpected<ToolError> fail(std::string_view details) { return std::unexpected(image_error(details)); }

// Closes the file on every way out of read_image(); unique_ptr does not call it for a null
// pointer, so a failed open needs no special case.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The failure of a file that would not open or close, with the system's text.
std::unexpected<ToolError> file_failure(const fs::path& path) {
  return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
}

// Refuses a picture from its header's size, before it is decoded.
std::optional<std::string> size_refusal(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) return "the picture has no pixels";
  // The product is formed only once both sides are within their limit. A long thin picture can
  // fail on its side while its pixel count is small.
  if (w > kMaxImageSide || h > kMaxImageSide || w * h > kMaxImagePixels)
    return fmt::format("the picture of {}x{} pixels is larger than {} pixels on a side or {} in all", w, h,
                       kMaxImageSide, kMaxImagePixels);
  return std::nullopt;
}

}  // namespace

ToolError image_error(std::string_view details) {
  return ToolError("image_error", "无法读取或保存人脸图片").with_details(details);
}

// A JPEG named .png goes to the PNG decoder, since the content is not consulted when choosing.
Result<RgbImage> read_image(const fs::path& path) {
  const Format format = format_of(path);
  if (format == Format::unknown)
    return fail(fmt::format("the image format of {} could not be determined from its extension", path.string()));
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return file_failure(path);
  auto decoded = format == Format::jpeg ? zo_media::decode_jpeg(f.get(), zo_media::PixelFormat::rgb, size_refusal)
                                        : zo_media::decode_png(f.get(), size_refusal);
  if (!decoded) return fail(decoded.error());
  return RgbImage{decoded->width, decoded->height, std::move(decoded->pixels)};
}

Result<void> write_image(const fs::path& path, const RgbImage& image) {
  const Format format = format_of(path);
  if (format == Format::unknown)
    return fail(fmt::format("the image format of {} could not be determined from its extension", path.string()));
  // The encoders read height rows of width * 3 bytes through a bare pointer, so the buffer must
  // have exactly that size.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 3)
    return fail("the picture has no pixels");
  const zo_media::PixelRows rows{image.pixels.data(), std::size_t{image.width} * 3, image.width, image.height,
                                 zo_media::PixelFormat::rgb};
  // An encoding failure returns before write_atomic() runs, leaving an existing file at the path
  // as it was.
  auto bytes = zo_media::encoded([&](std::FILE* f) {
    return format == Format::jpeg ? zo_media::encode_jpeg(f, rows, kJpegQuality) : zo_media::encode_png(f, rows);
  });
  if (!bytes) return fail(bytes.error());
  return zo_basics::write_atomic(path, *bytes, zo_basics::Sync::data);
}

// The picture sits in the top left corner of the larger frame and the rest stays zero. It must not
// exceed the frame in either direction, or pixels would land in the wrong row or plane.
std::vector<float> channel_planes(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t frame_width, std::uint32_t frame_height, bool bgr) {
  const std::size_t plane = std::size_t{frame_width} * frame_height;
  std::vector<float> out(3 * plane, 0.0f);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* px = pixels + (std::size_t{y} * width + x) * 3;
      // The row step is the frame's width, not the picture's: in a frame 128 wide, pixel (2, 1)
      // lands at 130 of each plane.
      const std::size_t at = std::size_t{y} * frame_width + x;
      // With bgr set, plane 0 takes byte 2 of the pixel, which is blue. Values stay 0 to 255.
      for (std::size_t c = 0; c < 3; ++c) out[c * plane + at] = px[bgr ? 2 - c : c];
    }
  return out;
}

}  // namespace zo_person::detail
