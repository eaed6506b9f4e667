#include "zo_media/image_codec.hpp"

#include <png.h>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <cstdio>
// jerror.h after jpeglib.h, which it builds on.
#include <jerror.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zo_media {

namespace {

// Both libraries report a fatal error through a callback that must not return: it keeps the text
// and jumps back to the setjmp of the function driving the library. Those functions keep all they
// own in a heap state made before their setjmp (so the jump skips no destructor and leaves no
// local half-written) and return the text after the jump.

struct JpegErrors {
  jpeg_error_mgr mgr{};  // first, so the library's pointer leads back to the whole
  std::jmp_buf back{};
  char text[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpeg_raise(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, err->text);
  std::longjmp(err->back, 1);
}

// The warnings that mean the decode ended early: the file or a scan's data cut short, the rest of
// the picture made up. A few corrupt bytes that the decoder reads past ("bad Huffman code", a lost
// restart marker) leave the picture whole.
bool damage_warning(int code) { return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER; }

// Other warnings and the trace messages are dropped; a picture cut short fails as an error does.
void jpeg_warn(j_common_ptr info, int level) {
  if (level >= 0 || !damage_warning(info->err->msg_code)) return;
  auto* err = reinterpret_cast<JpegErrors*>(info->err);
  char text[JMSG_LENGTH_MAX] = {};
  (*info->err->format_message)(info, text);
  std::snprintf(err->text, sizeof err->text, "%.*s%s", static_cast<int>(kJpegDamaged.size()), kJpegDamaged.data(), text);
  std::longjmp(err->back, 1);
}

jpeg_error_mgr* jpeg_errors(JpegErrors& err) {
  jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_raise;
  err.mgr.emit_message = jpeg_warn;
  return &err.mgr;
}

struct PngErrors {
  char text[256] = {};
};

[[noreturn]] void png_raise(png_structp png, png_const_charp message) {
  auto* err = static_cast<PngErrors*>(png_get_error_ptr(png));
  std::snprintf(err->text, sizeof err->text, "%s", message);
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

struct JpegDecoder {
  JpegErrors err;
  jpeg_decompress_struct info{};
  bool created = false;
  Pixels out;

  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

struct JpegEncoder {
  JpegErrors err;
  jpeg_compress_struct info{};
  bool created = false;

  ~JpegEncoder() {
    if (created) jpeg_destroy_compress(&info);
  }
};

struct PngReader {
  PngErrors err;
  png_structp png = nullptr;
  png_infop info = nullptr;
  Pixels out;
  std::vector<png_bytep> rows;

  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct PngWriter {
  PngErrors err;
  png_structp png = nullptr;
  png_infop info = nullptr;

  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Either the bytes or, when set, the open file.
struct JpegSource {
  std::string_view bytes;
  std::FILE* file = nullptr;
};

// The smallest of libjpeg's scales, in eighths, at which a w × h picture is still at least `least`
// on both sides (8: its own size).
unsigned jpeg_eighths(std::uint32_t w, std::uint32_t h,
                      const std::optional<std::pair<std::uint32_t, std::uint32_t>>& least) {
  if (!least) return 8;
  auto scaled = [](std::uint64_t side, unsigned m) { return (side * m + 7) / 8; };
  for (unsigned m = 1; m < 8; ++m) {
    if (scaled(w, m) >= least->first && scaled(h, m) >= least->second) return m;
  }
  return 8;
}

CodecResult<Pixels> decode_jpeg_from(const JpegSource& source, PixelFormat format, const SizeCheck& check,
                                     ChromaUpsampling chroma,
                                     const std::optional<std::pair<std::uint32_t, std::uint32_t>>& at_least) {
  if (format != PixelFormat::gray && format != PixelFormat::rgb) return fail("JPEG is decoded to grey or RGB only");
  auto state = std::make_unique<JpegDecoder>();
  JpegDecoder& d = *state;
  d.info.err = jpeg_errors(d.err);
  if (setjmp(d.err.back)) return fail(d.err.text);
  jpeg_create_decompress(&d.info);
  d.created = true;
  if (source.file) {
    jpeg_stdio_src(&d.info, source.file);
  } else {
    jpeg_mem_src(&d.info, reinterpret_cast<const unsigned char*>(source.bytes.data()),
                 static_cast<unsigned long>(source.bytes.size()));
  }
  jpeg_read_header(&d.info, TRUE);
  const std::uint32_t w = d.info.image_width;
  const std::uint32_t h = d.info.image_height;
  if (check) {
    if (auto refused = check(w, h)) return fail(*refused);
  }
  const std::size_t n = channels_of(format);
  d.info.out_color_space = format == PixelFormat::gray ? JCS_GRAYSCALE : JCS_RGB;
  if (chroma == ChromaUpsampling::repeat) d.info.do_fancy_upsampling = FALSE;
  d.info.scale_num = jpeg_eighths(w, h, at_least);
  d.info.scale_denom = 8;
  jpeg_calc_output_dimensions(&d.info);
  const std::uint32_t out_w = d.info.output_width;
  const std::uint32_t out_h = d.info.output_height;
  jpeg_start_decompress(&d.info);
  if (d.info.output_components != static_cast<int>(n)) return fail("unexpected JPEG output format");
  d.out.width = out_w;
  d.out.height = out_h;
  d.out.pixels.resize(std::size_t{out_w} * out_h * n);
  while (d.info.output_scanline < d.info.output_height) {
    JSAMPROW row = d.out.pixels.data() + std::size_t{d.info.output_scanline} * out_w * n;
    jpeg_read_scanlines(&d.info, &row, 1);
  }
  jpeg_finish_decompress(&d.info);
  return std::move(d.out);
}

// The rows' own faults, before a library sees them.
std::optional<std::string_view> row_fault(const PixelRows& rows) {
  if (rows.width == 0 || rows.height == 0) return "the picture has no pixels";
  if (!rows.data || rows.stride < std::size_t{rows.width} * channels_of(rows.format))
    return "the rows are shorter than the picture is wide";
  return std::nullopt;
}

}  // namespace

CodecResult<Pixels> decode_jpeg(std::string_view bytes, PixelFormat format, const SizeCheck& check) {
  return decode_jpeg_from(JpegSource{bytes, nullptr}, format, check, ChromaUpsampling::smooth, std::nullopt);
}

CodecResult<Pixels> decode_jpeg(std::FILE* file, PixelFormat format, const SizeCheck& check, ChromaUpsampling chroma,
                                std::optional<std::pair<std::uint32_t, std::uint32_t>> at_least) {
  return decode_jpeg_from(JpegSource{{}, file}, format, check, chroma, at_least);
}

CodecResult<void> check_jpeg(std::FILE* file) {
  auto state = std::make_unique<JpegDecoder>();
  JpegDecoder& d = *state;
  d.info.err = jpeg_errors(d.err);
  if (setjmp(d.err.back)) return fail(d.err.text);
  jpeg_create_decompress(&d.info);
  d.created = true;
  jpeg_stdio_src(&d.info, file);
  jpeg_read_header(&d.info, TRUE);
  // Every block is read, but shown at an eighth of the size, a row at a time.
  d.info.scale_num = 1;
  d.info.scale_denom = 8;
  jpeg_start_decompress(&d.info);
  d.out.pixels.resize(std::size_t{d.info.output_width} * static_cast<std::size_t>(d.info.output_components));
  while (d.info.output_scanline < d.info.output_height) {
    JSAMPROW row = d.out.pixels.data();
    jpeg_read_scanlines(&d.info, &row, 1);
  }
  jpeg_finish_decompress(&d.info);
  return {};
}

bool is_damage(std::string_view codec_text) { return codec_text.starts_with(kJpegDamaged); }

CodecResult<Pixels> decode_png(std::FILE* file, const SizeCheck& check) {
  auto state = std::make_unique<PngReader>();
  PngReader& r = *state;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.err, png_raise, png_quiet);
  r.info = r.png ? png_create_info_struct(r.png) : nullptr;
  if (!r.png || !r.info) return fail(kPngDecoderUnavailable);
  if (setjmp(png_jmpbuf(r.png))) return fail(r.err.text);
  png_init_io(r.png, file);
  png_read_info(r.png, r.info);
  const std::uint32_t w = png_get_image_width(r.png, r.info);
  const std::uint32_t h = png_get_image_height(r.png, r.info);
  if (check) {
    if (auto refused = check(w, h)) return fail(*refused);
  }
  const int color = png_get_color_type(r.png, r.info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
  if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(r.png, r.info) < 8) png_set_expand_gray_1_2_4_to_8(r.png);
  png_set_scale_16(r.png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r.png);
  if (color & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(r.png);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  if (png_get_rowbytes(r.png, r.info) != std::size_t{w} * 3) return fail("unsupported PNG layout");
  r.out.width = w;
  r.out.height = h;
  r.out.pixels.resize(std::size_t{w} * h * 3);
  r.rows.resize(h);
  for (std::uint32_t y = 0; y < h; ++y) r.rows[y] = r.out.pixels.data() + std::size_t{y} * w * 3;
  png_read_image(r.png, r.rows.data());
  png_read_end(r.png, nullptr);
  return std::move(r.out);
}

CodecResult<void> encode_jpeg(std::FILE* file, const PixelRows& rows, int quality) {
  if (rows.format == PixelFormat::rgba) return fail("JPEG has no alpha channel");
  if (auto fault = row_fault(rows)) return fail(*fault);
  auto state = std::make_unique<JpegEncoder>();
  JpegEncoder& e = *state;
  e.info.err = jpeg_errors(e.err);
  if (setjmp(e.err.back)) return fail(e.err.text);
  jpeg_create_compress(&e.info);
  e.created = true;
  jpeg_stdio_dest(&e.info, file);
  e.info.image_width = rows.width;
  e.info.image_height = rows.height;
  e.info.input_components = static_cast<int>(channels_of(rows.format));
  e.info.in_color_space = rows.format == PixelFormat::gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&e.info);
  // The standard's example tables scaled by the IJG formula (75 gives 50 %).
  jpeg_set_quality(&e.info, quality, TRUE);
  jpeg_start_compress(&e.info, TRUE);
  while (e.info.next_scanline < e.info.image_height) {
    auto* row = const_cast<JSAMPROW>(rows.data + std::size_t{e.info.next_scanline} * rows.stride);
    jpeg_write_scanlines(&e.info, &row, 1);
  }
  jpeg_finish_compress(&e.info);
  return {};
}

CodecResult<void> encode_png(std::FILE* file, const PixelRows& rows, std::optional<int> compression_level) {
  if (auto fault = row_fault(rows)) return fail(*fault);
  auto state = std::make_unique<PngWriter>();
  PngWriter& w = *state;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.err, png_raise, png_quiet);
  w.info = w.png ? png_create_info_struct(w.png) : nullptr;
  if (!w.png || !w.info) return fail(kPngEncoderUnavailable);
  if (setjmp(png_jmpbuf(w.png))) return fail(w.err.text);
  png_init_io(w.png, file);
  if (compression_level) png_set_compression_level(w.png, *compression_level);
  const int color = rows.format == PixelFormat::gray  ? PNG_COLOR_TYPE_GRAY
                    : rows.format == PixelFormat::rgb ? PNG_COLOR_TYPE_RGB
                                                      : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(w.png, w.info, rows.width, rows.height, 8, color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  for (std::uint32_t y = 0; y < rows.height; ++y)
    png_write_row(w.png, const_cast<png_bytep>(rows.data + std::size_t{y} * rows.stride));
  png_write_end(w.png, nullptr);
  return {};
}

CodecResult<std::string> encoded(const std::function<CodecResult<void>(std::FILE*)>& encode) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* stream = ::open_memstream(&data, &size);
  if (!stream) return std::unexpected(std::string("cannot keep the encoded picture: ") + std::strerror(errno));
  auto written = encode(stream);
  const bool closed = std::fclose(stream) == 0;
  std::string bytes = data ? std::string(data, size) : std::string();
  std::free(data);
  if (!written) return std::unexpected(std::move(written).error());
  if (!closed) return std::unexpected(std::string("cannot keep the encoded picture"));
  return bytes;
}

}  // namespace zo_media
