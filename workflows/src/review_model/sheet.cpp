/*
 * Draws the frames around a cut into one picture of two rows by two columns, with frames from
 * before the cut on top and those from after it below. Each frame is read, scaled to its cell and
 * copied centred onto a shared RGB canvas. The finished canvas is encoded in memory and then
 * written atomically. A frame that cannot be read ends the work before anything is written, so no
 * partial sheet is left.
 */
#include "zo_workflows/review_model/sheet.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "review_frames/image.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/gray_frame.hpp"
#include "zo_media/image_codec.hpp"
#include "zo_media/import_scan.hpp"

namespace zo_workflows::review_model {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

constexpr std::uint32_t kCellWidth = kSheetWidth / 2;
constexpr std::uint32_t kCellHeight = kSheetHeight / 2;
constexpr int kJpegQuality = 75;

ToolError unreadable(std::string_view details) {
  return ToolError("media_error", "无法读取抽帧图片").with_details(details);
}
ToolError unsaved(std::string_view details) { return ToolError("media_error", "无法保存联系表").with_details(details); }

// Scaled to fit one cell, aspect kept, each side at least 1.
zo_media::Pixels fit_cell(zo_media::Pixels frame) {
  // The smaller ratio makes both sides fit: with room for twice the width and three times the
  // height, the scale is 2. Small frames are enlarged too. Both sides must be nonzero, which
  // make_sheet checks first.
  const double s = std::min(static_cast<double>(kCellWidth) / frame.width,
                            static_cast<double>(kCellHeight) / frame.height);
  // A very long, thin frame could round to 0 on its short side, so 1 is the least.
  const auto w = std::max<std::uint32_t>(1, zo_contracts::saturating_round<std::uint32_t>(frame.width * s));
  const auto h = std::max<std::uint32_t>(1, zo_contracts::saturating_round<std::uint32_t>(frame.height * s));
  if (w == frame.width && h == frame.height) return frame;
  return zo_media::resize_triangle(frame, zo_media::PixelFormat::rgb, w, h);
}

// Copies `frame` centred into the cell at (cell_x, cell_y), clipped to the canvas.
void place(std::vector<std::uint8_t>& canvas, const zo_media::Pixels& frame, std::uint32_t cell_x,
           std::uint32_t cell_y) {
  // The min keeps the unsigned subtraction from wrapping when a frame is larger than the cell; its
  // offset is then 0. An odd gap leaves the spare pixel on the right or below: a gap of 5 gives an
  // offset of 2.
  const std::uint32_t x0 = cell_x + (kCellWidth - std::min(frame.width, kCellWidth)) / 2;
  const std::uint32_t y0 = cell_y + (kCellHeight - std::min(frame.height, kCellHeight)) / 2;
  const std::uint32_t w = std::min(frame.width, kSheetWidth - x0);
  const std::uint32_t h = std::min(frame.height, kSheetHeight - y0);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Both buffers hold three bytes per pixel without row padding, but their row lengths differ:
    // the frame's own width here, the sheet's width for the target.
    const std::uint8_t* src = &frame.pixels[static_cast<std::size_t>(y) * frame.width * 3];
    std::uint8_t* dst = &canvas[(static_cast<std::size_t>(y0 + y) * kSheetWidth + x0) * 3];
    std::memcpy(dst, src, static_cast<std::size_t>(w) * 3);
  }
}

Result<void> save(const std::vector<std::uint8_t>& canvas, const fs::path& output) {
  static constexpr std::string_view kJpeg[] = {"jpg", "jpeg"};
  static constexpr std::string_view kPng[] = {"png"};
  // The extension alone chooses the format, and any other than these is refused before encoding.
  const bool jpeg = zo_media::has_extension(output, kJpeg);
  if (!jpeg && !zo_media::has_extension(output, kPng))
    return std::unexpected(
        unsaved(fmt::format("the image format of {} is not known from its extension", output.string())));
  const zo_media::PixelRows rows{canvas.data(), std::size_t{kSheetWidth} * 3, kSheetWidth, kSheetHeight,
                                 zo_media::PixelFormat::rgb};
  // Encoding into memory first means that a failed encode never touches the output file.
  auto bytes = zo_media::encoded([&](std::FILE* f) {
    return jpeg ? zo_media::encode_jpeg(f, rows, kJpegQuality) : zo_media::encode_png(f, rows);
  });
  if (!bytes) return std::unexpected(unsaved(bytes.error()));
  return zo_basics::write_atomic(output, *bytes, zo_basics::Sync::data);
}

}  // namespace

// Cut 7 gives sheet-007.jpg. The number is padded, not cut, so 1000 gives sheet-1000.jpg. The
// extension makes save() write a JPEG.
fs::path sheet_path(const fs::path& folder, std::uint64_t cut) { return folder / fmt::format("sheet-{:03}.jpg", cut); }

Result<void> make_sheet(const std::vector<fs::path>& before, const std::vector<fs::path>& after, const fs::path& output) {
  // One value fills all three channels, so the background is a grey. It stays visible around the
  // frames and in cells without one.
  std::vector<std::uint8_t> canvas(std::size_t{kSheetWidth} * kSheetHeight * 3, kSheetBackground);
  const std::array<const std::vector<fs::path>*, 2> rows{&before, &after};
  for (std::uint32_t row = 0; row < rows.size(); ++row) {
    const auto& paths = *rows[row];
    // Paths after the second in a row are ignored, and a shorter list leaves its cells empty.
    for (std::uint32_t cell = 0; cell < 2 && cell < paths.size(); ++cell) {
      auto frame = review_frames::read_rgb(paths[cell]);
      if (!frame) return std::unexpected(unreadable(frame.error()));
      if (frame->width == 0 || frame->height == 0) return std::unexpected(unreadable("the picture has no pixels"));
      place(canvas, fit_cell(std::move(*frame)), cell * kCellWidth, row * kCellHeight);
    }
  }
  return save(canvas, output);
}

}  // namespace zo_workflows::review_model
