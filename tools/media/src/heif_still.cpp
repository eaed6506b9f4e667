#include "heif_still.hpp"

#include <libheif/heif.h>
#include <png.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>

#include "zo_media/process.hpp"

namespace zo_media::detail {

using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

// A picture libheif cannot read fails like a tool that cannot read it.
ToolError heif_failure(std::string_view label, std::string_view what) { return tool_failure(label, what); }

struct CtxDel {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDel {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDel {
  void operator()(heif_image* i) const { heif_image_release(i); }
};

// Writes interleaved 8-bit RGB or RGBA rows as a PNG.
std::optional<std::string> write_png(const std::filesystem::path& out, const std::uint8_t* data, int stride, int w,
                                     int h, bool alpha) {
  FILE* f = std::fopen(out.c_str(), "wbx");
  if (!f) return std::string("cannot create the temporary picture");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return std::string("cannot start the PNG encoder");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return std::string("PNG encoding failed");
  }
  png_init_io(png, f);
  // Fast, light compression: the file lives only until ffmpeg has read it.
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(data + static_cast<std::ptrdiff_t>(y) * stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(f) != 0) return std::string("cannot write the temporary picture");
  return std::nullopt;
}

}  // namespace

bool is_heif_path(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".heic" || ext == ".heif";
}

Result<HeifPng> HeifPng::decode(const std::filesystem::path& source, std::string_view label) {
  std::unique_ptr<heif_context, CtxDel> ctx(heif_context_alloc());
  if (!ctx) return std::unexpected(heif_failure(label, "out of memory"));
  heif_error err = heif_context_read_from_file(ctx.get(), source.c_str(), nullptr);
  if (err.code != heif_error_Ok) return std::unexpected(heif_failure(label, err.message));
  heif_image_handle* raw_handle = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  if (err.code != heif_error_Ok) return std::unexpected(heif_failure(label, err.message));
  std::unique_ptr<heif_image_handle, HandleDel> handle(raw_handle);
  bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  heif_image* raw_image = nullptr;
  err = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
  if (err.code != heif_error_Ok) return std::unexpected(heif_failure(label, err.message));
  std::unique_ptr<heif_image, ImageDel> image(raw_image);
  int stride = 0;
  const std::uint8_t* data = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (!data || w <= 0 || h <= 0) return std::unexpected(heif_failure(label, "no picture data"));

  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "zo-heif-XXXXXX").string();
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  if (!::mkdtemp(tmpl.data())) return std::unexpected(zo_contracts::io_error_errno());
  HeifPng out;
  out.dir_ = tmpl;
  if (auto e = write_png(out.png(), data, stride, w, h, alpha)) return std::unexpected(heif_failure(label, *e));

  FILE* f = std::fopen(source.c_str(), "rb");
  if (f) {
    unsigned char head[64];
    std::size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    heif_brand2 brand = heif_read_main_brand(head, static_cast<int>(n));
    for (const char* b : {"heic", "heix", "heim", "heis", "hevc", "hevx"}) {
      if (brand == heif_fourcc_to_brand(b)) out.codec_ = "hevc";
    }
    for (const char* b : {"avif", "avis"}) {
      if (brand == heif_fourcc_to_brand(b)) out.codec_ = "av1";
    }
  }
  return out;
}

HeifPng::~HeifPng() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace zo_media::detail
