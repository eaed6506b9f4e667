#include "heif_still.hpp"

#include <libheif/heif.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "byte_reading.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_media/image_codec.hpp"
#include "zo_media/import_scan.hpp"
#include "zo_media/run_tool.hpp"

namespace zo_media::detail {

using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

// A picture libheif cannot read fails like a tool that cannot read it.
ToolError heif_failure(std::string_view label, std::string_view what) { return tool_failure(label, what); }

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// A temporary picture that could not be made: its name and the system's cause.
std::string not_created(const std::filesystem::path& out) {
  return fmt::format("cannot create the temporary picture {}: {}", out.string(), zo_contracts::io_error_text(last_error()));
}

struct CtxDel {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDel {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDel {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct NclxDel {
  void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};
using Context = std::unique_ptr<heif_context, CtxDel>;
using Handle = std::unique_ptr<heif_image_handle, HandleDel>;
using Image = std::unique_ptr<heif_image, ImageDel>;

// The file as libheif reads it: through a ByteFile, so that a read that failed is told from a file
// that is no HEIF (libheif says only that it could not read).
struct HeifSource {
  FileHandle file;
  ByteFile bytes;
  std::int64_t size = 0;

  static const heif_reader* reader() {
    static const heif_reader r{
        1, [](void* self) -> std::int64_t { return static_cast<HeifSource*>(self)->bytes.tell(); },
        [](void* data, std::size_t size, void* self) -> int {
          return static_cast<HeifSource*>(self)->bytes.read_exact(data, size) ? 0 : 1;
        },
        [](std::int64_t at, void* self) -> int {
          return static_cast<HeifSource*>(self)->bytes.seek(static_cast<long>(at), SEEK_SET) ? 0 : 1;
        },
        [](std::int64_t target, void* self) -> heif_reader_grow_status {
          return target <= static_cast<HeifSource*>(self)->size ? heif_reader_grow_status_size_reached
                                                                : heif_reader_grow_status_size_beyond_eof;
        }};
    return &r;
  }
};

// The file's context (kept alive with the handle, the file with both) and its primary picture.
struct Primary {
  std::unique_ptr<HeifSource> source;
  Context ctx;
  Handle handle;
};

// The primary picture of the file, or libheif's reason for refusing it (the file's own no, as is a
// file that is not there). An open or a read of the file that failed is the error.
Result<std::expected<Primary, std::string>> read_primary(const std::filesystem::path& source) {
  using Read = std::expected<Primary, std::string>;
  auto opened = ZO_TRY(open_bytes(source));
  if (!opened) return Read(std::unexpected("the file is not there"));
  std::FILE* f = opened->get();
  auto from = std::make_unique<HeifSource>(HeifSource{std::move(*opened), ByteFile(f), 0});
  const auto read_failed = [&] {
    return std::unexpected(
        zo_basics::file_io_error(source, from->bytes.failed().value_or(std::error_code(EIO, std::system_category()))));
  };
  if (!from->bytes.seek(0, SEEK_END) || (from->size = from->bytes.tell()) < 0 || !from->bytes.seek(0, SEEK_SET))
    return read_failed();
  Context ctx(heif_context_alloc());
  if (!ctx) return std::unexpected(zo_contracts::out_of_memory("libheif reading a HEIF still"));
  heif_error err = heif_context_read_from_reader(ctx.get(), HeifSource::reader(), from.get(), nullptr);
  if (err.code == heif_error_Ok) {
    heif_image_handle* raw = nullptr;
    err = heif_context_get_primary_image_handle(ctx.get(), &raw);
    if (err.code == heif_error_Ok) return Read(Primary{std::move(from), std::move(ctx), Handle(raw)});
  }
  if (from->bytes.failed()) return read_failed();
  return Read(std::unexpected(err.message));
}

Result<Primary> open_primary(const std::filesystem::path& source, std::string_view label) {
  auto primary = ZO_TRY(read_primary(source));
  if (!primary) return std::unexpected(heif_failure(label, primary.error()));
  return std::move(*primary);
}

Result<std::optional<std::string>> codec_by_brand(const std::filesystem::path& source) {
  const auto f = ZO_TRY(open_bytes(source));
  if (!f) return std::nullopt;
  ByteFile bytes(f->get());
  unsigned char head[64];
  const std::size_t n = bytes.read_upto(head, sizeof head);
  ZO_TRY(reads_whole(source, bytes));
  heif_brand2 brand = heif_read_main_brand(head, static_cast<int>(n));
  for (const char* b : {"heic", "heix", "heim", "heis", "hevc", "hevx"}) {
    if (brand == heif_fourcc_to_brand(b)) return std::optional<std::string>("hevc");
  }
  for (const char* b : {"avif", "avis"}) {
    if (brand == heif_fourcc_to_brand(b)) return std::optional<std::string>("av1");
  }
  return std::optional<std::string>();
}

// Whether ffmpeg, reading the picture's YUV planes from a Y4M file, converts them as libheif does:
// 8-bit, no alpha, full range and BT.601 coefficients (libheif's assumption without a colour box).
bool yuv_reads_alike(const heif_image_handle* h) {
  if (heif_image_handle_has_alpha_channel(h) || heif_image_handle_get_luma_bits_per_pixel(h) != 8 ||
      heif_image_handle_get_chroma_bits_per_pixel(h) != 8)
    return false;
  heif_color_profile_nclx* raw = nullptr;
  heif_error err = heif_image_handle_get_nclx_color_profile(h, &raw);
  if (err.code != heif_error_Ok) return err.code == heif_error_Color_profile_does_not_exist;
  std::unique_ptr<heif_color_profile_nclx, NclxDel> nclx(raw);
  auto m = nclx->matrix_coefficients;
  return nclx->full_range_flag != 0 && (m == heif_matrix_coefficients_ITU_R_BT_601_6 ||
                                        m == heif_matrix_coefficients_ITU_R_BT_470_6_System_B_G ||
                                        m == heif_matrix_coefficients_unspecified);
}

constexpr heif_channel kYuvPlanes[] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};

// Whether a decoded 4:2:0 picture has the 8-bit planes of the sizes a Y4M reader expects.
bool y4m_layout(const heif_image* img) {
  const int w = heif_image_get_width(img, heif_channel_Y);
  const int h = heif_image_get_height(img, heif_channel_Y);
  if (w <= 0 || h <= 0) return false;
  for (heif_channel c : kYuvPlanes) {
    int expect_w = c == heif_channel_Y ? w : (w + 1) / 2;
    int expect_h = c == heif_channel_Y ? h : (h + 1) / 2;
    if (heif_image_get_bits_per_pixel_range(img, c) != 8 || heif_image_get_width(img, c) != expect_w ||
        heif_image_get_height(img, c) != expect_h)
      return false;
  }
  return true;
}

// Writes one 4:2:0 picture of y4m_layout as Y4M.
std::optional<std::string> write_y4m(const std::filesystem::path& out, const heif_image* img) {
  const int w = heif_image_get_width(img, heif_channel_Y);
  const int h = heif_image_get_height(img, heif_channel_Y);
  FileHandle f(std::fopen(out.c_str(), "wbx"));
  if (!f) return not_created(out);
  std::setvbuf(f.get(), nullptr, _IOFBF, 1 << 20);
  // F25:1 as ffmpeg reads a still image file; HEVC places chroma like MPEG-2 (left).
  if (std::fprintf(f.get(), "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420mpeg2 XCOLORRANGE=FULL\nFRAME\n", w, h) < 0)
    return std::string("cannot write the temporary picture");
  for (heif_channel c : kYuvPlanes) {
    int stride = 0;
    const std::uint8_t* data = heif_image_get_plane_readonly(img, c, &stride);
    if (!data) return std::string("no picture data");
    const auto cw = static_cast<std::size_t>(heif_image_get_width(img, c));
    const int ch = heif_image_get_height(img, c);
    for (int y = 0; y < ch; ++y) {
      if (std::fwrite(data + static_cast<std::ptrdiff_t>(y) * stride, 1, cw, f.get()) != cw)
        return std::string("cannot write the temporary picture");
    }
  }
  if (std::fclose(f.release()) != 0) return std::string("cannot write the temporary picture");
  return std::nullopt;
}

// Writes interleaved 8-bit RGB or RGBA rows as a PNG.
std::optional<std::string> write_png(const std::filesystem::path& out, const std::uint8_t* data, int stride, int w,
                                     int h, bool alpha) {
  FileHandle f(std::fopen(out.c_str(), "wbx"));
  if (!f) return not_created(out);
  const PixelRows rows{data, static_cast<std::size_t>(stride), static_cast<std::uint32_t>(w),
                       static_cast<std::uint32_t>(h), alpha ? PixelFormat::rgba : PixelFormat::rgb};
  // Fast, light compression: the file lives only until ffmpeg has read it.
  if (auto written = encode_png(f.get(), rows, 1); !written) {
    if (written.error() == kPngEncoderUnavailable) return std::move(written).error();
    return std::string("PNG encoding failed");
  }
  if (std::fclose(f.release()) != 0) return std::string("cannot write the temporary picture");
  return std::nullopt;
}

Result<Image> decode_as(const std::filesystem::path& source, const Primary& primary, heif_colorspace space,
                        heif_chroma chroma, std::string_view label) {
  heif_image* raw = nullptr;
  heif_error err = heif_decode_image(primary.handle.get(), &raw, space, chroma, nullptr);
  if (err.code == heif_error_Ok) return Image(raw);
  // A read of the file that failed is not the picture's fault.
  if (const auto& failed = primary.source->bytes.failed())
    return std::unexpected(zo_basics::file_io_error(source, *failed));
  return std::unexpected(heif_failure(label, err.message));
}

}  // namespace

bool is_heif_path(const std::filesystem::path& p) {
  static constexpr std::string_view kHeif[] = {"heic", "heif"};
  return has_extension(p, kHeif);
}

Result<HeifHeader> read_heif_header(const std::filesystem::path& source, std::string_view label) {
  auto primary = ZO_TRY(open_primary(source, label));
  // libheif reports the size with the picture's transformations applied, as it decodes it.
  int w = heif_image_handle_get_width(primary.handle.get());
  int h = heif_image_handle_get_height(primary.handle.get());
  HeifHeader out;
  out.width = w > 0 ? static_cast<std::uint32_t>(w) : 0;
  out.height = h > 0 ? static_cast<std::uint32_t>(h) : 0;
  out.codec = ZO_TRY(codec_by_brand(source));
  return out;
}

Result<StatedColour> heif_stated_colour(const std::filesystem::path& source) {
  StatedColour out;
  auto primary = ZO_TRY(read_primary(source));
  // A file that libheif refuses states nothing here; its decode names it.
  if (!primary) return out;
  const heif_image_handle* h = primary->handle.get();
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(h);
  if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
    const std::size_t n = heif_image_handle_get_raw_color_profile_size(h);
    std::vector<std::uint8_t> icc(n);
    if (n > 0 && heif_image_handle_get_raw_color_profile(h, icc.data()).code == heif_error_Ok) {
      out.icc = std::move(icc);
      return out;
    }
  }
  heif_color_profile_nclx* raw = nullptr;
  if (heif_image_handle_get_nclx_color_profile(h, &raw).code != heif_error_Ok) return out;
  std::unique_ptr<heif_color_profile_nclx, NclxDel> nclx(raw);
  out.primaries_xy = std::array<float, 8>{
      nclx->color_primary_red_x,  nclx->color_primary_red_y,  nclx->color_primary_green_x, nclx->color_primary_green_y,
      nclx->color_primary_blue_x, nclx->color_primary_blue_y, nclx->color_primary_white_x, nclx->color_primary_white_y};
  out.transfer = static_cast<int>(nclx->transfer_characteristics);
  return out;
}

Result<std::optional<std::vector<std::uint8_t>>> heif_exif_block(const std::filesystem::path& source) {
  using Block = std::optional<std::vector<std::uint8_t>>;
  auto primary = ZO_TRY(read_primary(source));
  if (!primary) return Block();
  const heif_image_handle* h = primary->handle.get();
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(h, "Exif", &id, 1) < 1) return Block();
  const std::size_t n = heif_image_handle_get_metadata_size(h, id);
  if (n < 4 || n > kMostHeifExifBytes) return Block();
  std::vector<std::uint8_t> data(n);
  if (heif_image_handle_get_metadata(h, id, data.data()).code != heif_error_Ok) return Block();
  // The item begins with the offset of the TIFF header past those four bytes.
  const std::uint64_t at = 4 + std::uint64_t{be32(data.data())};
  if (at >= n) return Block();
  data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at));
  return Block(std::move(data));
}

Result<HeifPicture> HeifPicture::decode(const std::filesystem::path& source, std::string_view label) {
  auto primary = ZO_TRY(open_primary(source, label));
  const heif_image_handle* handle = primary.handle.get();

  HeifPicture out(ZO_TRY(TempFolder::make("zo-heif")));

  if (yuv_reads_alike(handle)) {
    auto image = ZO_TRY(decode_as(source, primary, heif_colorspace_YCbCr, heif_chroma_420, label));
    if (y4m_layout(image.get())) {
      out.file_ = out.dir_.path() / "picture.y4m";
      if (auto e = write_y4m(out.file_, image.get())) return std::unexpected(heif_failure(label, *e));
      return out;
    }
    // Planes a Y4M reader would misread: convert to RGB after all.
  }

  bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
  auto image = ZO_TRY(decode_as(source, primary, heif_colorspace_RGB,
                                alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, label));
  int stride = 0;
  const std::uint8_t* data = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (!data || w <= 0 || h <= 0) return std::unexpected(heif_failure(label, "no picture data"));
  out.file_ = out.dir_.path() / "picture.png";
  if (auto e = write_png(out.file_, data, stride, w, h, alpha)) return std::unexpected(heif_failure(label, *e));
  return out;
}

}  // namespace zo_media::detail
