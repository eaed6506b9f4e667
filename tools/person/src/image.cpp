#include "image.hpp"

#include <png.h>
// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace zo_person::detail {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

enum class Format { jpeg, png, unknown };

Format format_of(const fs::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".jpg" || ext == ".jpeg") return Format::jpeg;
  if (ext == ".png") return Format::png;
  return Format::unknown;
}

std::unexpected<ToolError> fail(std::string_view details) { return std::unexpected(image_error(details)); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Result<File> open_file(const fs::path& path, const char* mode) {
  File f(std::fopen(path.c_str(), mode));
  if (!f) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  return f;
}

Result<void> check_size(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) return fail("the picture has no pixels");
  if (w > kMaxImageSide || h > kMaxImageSide || w * h > kMaxImagePixels)
    return fail(fmt::format("the picture of {}x{} pixels is larger than {} pixels on a side or {} in all", w, h,
                            kMaxImageSide, kMaxImagePixels));
  return {};
}

// libjpeg reports errors through a callback that must not return: it jumps back with the text.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

// The codec calls run in functions of their own that hold no C++ objects: an error jumps back to
// their setjmp, and they return false with the text set. The picture and the texts live in the
// caller, reached through pointers, so nothing is left half-destroyed by the jump.
bool jpeg_decode(std::FILE* f, JpegError* err, RgbImage* img, std::string* size_error) {
  jpeg_decompress_struct cinfo{};
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_fail;
  err->mgr.emit_message = jpeg_quiet;
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  if (auto ok = check_size(cinfo.image_width, cinfo.image_height); !ok) {
    *size_error = *ok.error().details;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  img->width = cinfo.output_width;
  img->height = cinfo.output_height;
  img->pixels.assign(std::size_t{img->width} * img->height * 3, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = img->at(0, cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool jpeg_encode(std::FILE* f, JpegError* err, const RgbImage* img) {
  jpeg_compress_struct cinfo{};
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_fail;
  err->mgr.emit_message = jpeg_quiet;
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = img->width;
  cinfo.image_height = img->height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // The standard's example tables scaled by the IJG formula for 75 (50 %).
  jpeg_set_quality(&cinfo, 75, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    auto* row = const_cast<JSAMPROW>(img->at(0, cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// libpng's errors jump back like libjpeg's; the text goes to the error pointer.
void png_fail(png_structp png, png_const_charp msg) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = msg;
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

bool png_decode(std::FILE* f, std::string* err, RgbImage* img, std::vector<png_bytep>* rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, err, png_fail, png_quiet);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(&png, &info, nullptr);
    *err = "cannot start the PNG decoder";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  if (auto ok = check_size(w, h); !ok) {
    *err = *ok.error().details;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  const int color = png_get_color_type(png, info);
  // To 8-bit RGB: palettes and low-depth grey expanded, 16 bits rounded, grey copied to all three
  // channels, alpha dropped (tRNS is left unexpanded, so it adds no alpha).
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (color & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{w} * 3) {
    png_destroy_read_struct(&png, &info, nullptr);
    *err = "unsupported PNG layout";
    return false;
  }
  img->width = w;
  img->height = h;
  img->pixels.assign(std::size_t{w} * h * 3, 0);
  rows->resize(h);
  for (png_uint_32 y = 0; y < h; ++y) (*rows)[y] = img->at(0, y);
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool png_encode(std::FILE* f, std::string* err, const RgbImage* img) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, png_fail, png_quiet);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    *err = "cannot start the PNG encoder";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, img->width, img->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < img->height; ++y) png_write_row(png, const_cast<png_bytep>(img->at(0, y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

Result<void> close_written(File f, const fs::path& path) {
  if (std::fclose(f.release()) != 0) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  return {};
}

}  // namespace

ToolError image_error(std::string_view details) {
  return ToolError("image_error", "无法读取或保存人脸图片").with_details(details);
}

Result<RgbImage> read_image(const fs::path& path) {
  const Format format = format_of(path);
  if (format == Format::unknown)
    return fail(fmt::format("the image format of {} could not be determined from its extension", path.string()));
  File f = ZO_TRY(open_file(path, "rb"));
  RgbImage img;
  if (format == Format::jpeg) {
    JpegError err{};
    std::string size_error;
    if (!jpeg_decode(f.get(), &err, &img, &size_error)) return fail(size_error.empty() ? err.text : size_error);
  } else {
    std::string err;
    std::vector<png_bytep> rows;
    if (!png_decode(f.get(), &err, &img, &rows)) return fail(err);
  }
  return img;
}

Result<void> write_image(const fs::path& path, const RgbImage& image) {
  const Format format = format_of(path);
  if (format == Format::unknown)
    return fail(fmt::format("the image format of {} could not be determined from its extension", path.string()));
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 3)
    return fail("the picture has no pixels");
  File f = ZO_TRY(open_file(path, "wb"));
  if (format == Format::jpeg) {
    JpegError err{};
    if (!jpeg_encode(f.get(), &err, &image)) return fail(err.text);
  } else {
    std::string err;
    if (!png_encode(f.get(), &err, &image)) return fail(err);
  }
  return close_written(std::move(f), path);
}

std::vector<float> channel_planes(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t frame_width, std::uint32_t frame_height, bool bgr) {
  const std::size_t plane = std::size_t{frame_width} * frame_height;
  std::vector<float> out(3 * plane, 0.0f);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* px = pixels + (std::size_t{y} * width + x) * 3;
      const std::size_t at = std::size_t{y} * frame_width + x;
      for (std::size_t c = 0; c < 3; ++c) out[c * plane + at] = px[bgr ? 2 - c : c];
    }
  return out;
}

}  // namespace zo_person::detail
