// A JPEG still decoded in this process for the clip renderer, instead of by a decoder child.
#include <cstdio>
#include <memory>

#include "backend_util.hpp"
#include "byte_reading.hpp"
#include "still_colour.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_contracts/text.hpp"
#include "zo_media/frame_pipes.hpp"
#include "zo_media/image_codec.hpp"
#include "zo_media/photo_orientation.hpp"
#include "zo_media/render_still.hpp"
#include "zo_render/gpu.hpp"

namespace zo_media::render {

namespace fs = std::filesystem;

zo_contracts::Result<std::optional<Frame>> decoded_still(const zo_contracts::MediaAsset& asset, FrameSize size) {
  const auto& info = asset.info;
  if (info.kind != zo_contracts::MediaKind::image) return std::nullopt;
  const fs::path source(asset.source_path);
  const std::string ext = zo_contracts::text::lower(source.extension().string());
  if (ext != ".jpg" && ext != ".jpeg") return std::nullopt;
  auto opened = ZO_TRY(detail::open_bytes(source));
  if (!opened) return std::nullopt;
  const detail::FileHandle file = std::move(*opened);
  // Shown as its EXIF orientation turns it, as the decoder shows it.
  const auto read = jpeg_orientation(file.get());
  if (!read) return std::unexpected(zo_basics::file_io_error(source, read.error()));
  const Orientation o = *read;
  std::rewind(file.get());
  // Only a picture of the turn and the size the decoder would give it is taken as it is.
  const SizeCheck same_size = [&](std::uint32_t w, std::uint32_t h) -> std::optional<std::string> {
    if (orientation_swaps(o)) std::swap(w, h);
    if (w == info.width && h == info.height && orientation_rotation(o) == info.rotation_degrees) return std::nullopt;
    return std::string("another size");
  };
  // The codec scales the picture as stored, before it is turned.
  const auto least = orientation_swaps(o) ? std::pair{size.height, size.width} : std::pair{size.width, size.height};
  auto decoded = decode_jpeg(file.get(), PixelFormat::rgb, same_size, ChromaUpsampling::repeat, least);
  // The decoder takes a read that failed for the data's end: it is the drive's failure, not damage.
  if (const auto failed = detail::stream_failure(file.get()); !decoded && failed)
    return std::unexpected(zo_basics::file_io_error(source, *failed));
  if (!decoded && is_damage(decoded.error())) return std::unexpected(detail::damaged_photo(source, decoded.error()));
  if (!decoded) {
    // Left to the decoder, which shows a damaged picture without a word.
    ZO_TRY(detail::check_photo_data(source, file.get()));
    return std::nullopt;
  }
  // Beyond what the renderer takes: left to the decoder, which scales to the size itself.
  constexpr std::uint32_t kMost = zo_render::gpu::kMaxTextureDimension;
  if (decoded->width > kMost || decoded->height > kMost) return std::nullopt;
  // In sRGB, converted from the colour the photo states, as the decoder's chain converts it.
  if (const auto colour = ZO_TRY(detail::StillColour::of_file(source)))
    colour->convert(decoded->pixels.data(), std::size_t{decoded->width} * decoded->height, PixelFormat::rgb);
  const Pixels shown = upright(*decoded, PixelFormat::rgb, o);
  Frame frame;
  frame.width = shown.width;
  frame.height = shown.height;
  const std::size_t n = std::size_t{shown.width} * shown.height;
  frame.pixels.resize(n * 4);
  const std::uint8_t* rgb = shown.pixels.data();
  for (std::size_t px = 0; px < n; ++px) {
    frame.pixels[px * 4] = rgb[px * 3];
    frame.pixels[px * 4 + 1] = rgb[px * 3 + 1];
    frame.pixels[px * 4 + 2] = rgb[px * 3 + 2];
    frame.pixels[px * 4 + 3] = 255;
  }
  return frame;
}

}  // namespace zo_media::render
