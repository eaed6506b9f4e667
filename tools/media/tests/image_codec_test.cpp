/*
 * Tests reading and writing PNG and JPEG pictures through C file handles. PNG decoding is first
 * checked against files made by ffmpeg, an independent encoder, and only then are the project's
 * own encoders read back through the decoders. The last test gathers failures and compares their
 * exact texts. Size checks are passed in as callbacks: one that accepts every size where size does
 * not matter, and one that refuses, to see its text come through.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "zo_media/image_codec.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_media;
using namespace zo_test::media;

struct FileCloser {
  // unique_ptr calls its deleter only for a non-null pointer, so a file that failed to open is not
  // passed to fclose.
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open(const fs::path& p, const char* mode) { return File(std::fopen(p.c_str(), mode)); }

// A size check that accepts: an empty optional means no objection, while a string would refuse the
// picture and become the error text.
std::optional<std::string> any_size(std::uint32_t, std::uint32_t) { return std::nullopt; }

// Every PNG layout reads as 8-bit RGB. The pictures are 2 × 1, given to ffmpeg as raw pixels of the
// PNG's own format so that it stores them unconverted.
TEST(ImageCodec, EveryPngLayoutReadsAsRgb) {
  struct Row {
    const char* name;
    const char* raw_format;
    std::string raw;
    const char* filter;
    std::vector<std::uint8_t> want;
  };
  // The raw strings state their length because they may contain zero bytes, at which a plain
  // literal would end. Sixteen-bit values are divided by 257: 0x40ff is 16639, which gives 64.7
  // and so 0x41. In the 1-bit row the byte 0x40 is 01000000, read from the highest bit: black,
  // then white.
  const Row rows[] = {
      // Rounded to the nearest 8-bit value: 0x33ff gives 0x34 and 0x9900 0x98, where cutting the
      // low byte would give 0x33 and 0x99.
      {"16-bit RGB",
       "rgb48be",
       std::string("\x33\xff\x66\x80\x99\x00\xff\x7f\x00\x80\x80\xff", 12),
       nullptr,
       {0x34, 0x66, 0x98, 0xff, 0x00, 0x80}},
      // Alpha is dropped, not blended: fully transparent pixels keep their colour.
      {"RGBA",
       "rgba",
       std::string("\x33\x66\x99\x00\xff\x00\x80\x00", 8),
       nullptr,
       {0x33, 0x66, 0x99, 0xff, 0x00, 0x80}},
      {"16-bit RGBA",
       "rgba64be",
       std::string("\x33\xff\x66\x80\x99\x00\x00\x00\xff\x7f\x00\x80\x80\xff\x00\x00", 16),
       nullptr,
       {0x34, 0x66, 0x98, 0xff, 0x00, 0x80}},
      {"16-bit grey", "gray16be", std::string("\x40\xff\xc0\x7f", 4), nullptr, {0x41, 0x41, 0x41, 0xc0, 0xc0, 0xc0}},
      {"grey and alpha", "ya8", std::string("\x40\x00\xc0\x80", 4), nullptr, {0x40, 0x40, 0x40, 0xc0, 0xc0, 0xc0}},
      {"1-bit grey", "monob", std::string("\x40", 1), nullptr, {0, 0, 0, 0xff, 0xff, 0xff}},
      {"palette",
       "rgb24",
       std::string("\x33\x66\x99\xff\x00\x80", 6),
       "split[a][b];[a]palettegen=reserve_transparent=0[p];[b][p]paletteuse=dither=none,format=pal8",
       {0x33, 0x66, 0x99, 0xff, 0x00, 0x80}},
  };
  TempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path raw = dir.path / (std::string(r.raw_format) + ".raw");
    const fs::path png = dir.path / (std::string(r.raw_format) + ".png");
    write_text(raw, r.raw);
    // Raw video has no header, so the pixel format and the 2x1 size must be given before the
    // input.
    std::string cmd = std::string("ffmpeg -v error -y -f rawvideo -pix_fmt ") + r.raw_format + " -s 2x1 -i " +
                      quote(raw) + " -frames:v 1";
    // The filter is quoted because its semicolons and brackets mean something to the shell.
    if (r.filter) cmd += std::string(" -vf '") + r.filter + "'";
    sh(cmd + " " + quote(png));
    File f = open(png, "rb");
    ASSERT_TRUE(f);
    auto decoded = decode_png(f.get(), any_size);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, 2u);
    EXPECT_EQ(decoded->height, 1u);
    EXPECT_EQ(decoded->pixels, r.want);
  }
}

// What is written reads back: PNG exactly, JPEG of a flat colour within a step or two.
TEST(ImageCodec, EncodedPicturesReadBack) {
  struct Row {
    const char* name;
    bool jpeg;
    PixelFormat format;
    std::vector<std::uint8_t> pixel;
    std::vector<std::uint8_t> want;  // one pixel as decoded
    int tolerance;
  };
  // PNG decodes to RGB whatever was stored, so alpha disappears and grey 90 comes back three
  // times. JPEG decodes to the format asked for, so grey stays one byte.
  const Row rows[] = {
      {"PNG RGB", false, PixelFormat::rgb, {10, 200, 30}, {10, 200, 30}, 0},
      {"PNG RGBA", false, PixelFormat::rgba, {10, 200, 30, 7}, {10, 200, 30}, 0},
      {"PNG grey", false, PixelFormat::gray, {90}, {90, 90, 90}, 0},
      {"JPEG RGB", true, PixelFormat::rgb, {10, 200, 30}, {10, 200, 30}, 3},
      {"JPEG grey", true, PixelFormat::gray, {90}, {90}, 1},
  };
  TempDir dir;
  constexpr std::uint32_t kW = 16, kH = 8;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Rows padded past their pixels: the stride, not the width, leads to the next row.
    const std::size_t stride = kW * r.pixel.size() + 5;
    // Padding holds 0xee, a value far from the pixels used, so an encoder that read it as picture
    // would miss the tolerance. For RGB a row is 16 * 3 + 5 = 53 bytes.
    std::vector<std::uint8_t> data(stride * kH, 0xee);
    for (std::uint32_t y = 0; y < kH; ++y)
      for (std::uint32_t x = 0; x < kW; ++x)
        std::copy(r.pixel.begin(), r.pixel.end(), data.begin() + y * stride + x * r.pixel.size());
    // A view only: data must stay alive until the encoder is done.
    const PixelRows rows{data.data(), stride, kW, kH, r.format};
    const fs::path path = dir.path / (std::string(r.name) + (r.jpeg ? ".jpg" : ".png"));
    {
      // The inner scope closes the file, which flushes its buffered bytes before it is opened
      // again for reading.
      File f = open(path, "wb");
      ASSERT_TRUE(f);
      auto written = r.jpeg ? encode_jpeg(f.get(), rows, 90) : encode_png(f.get(), rows);
      ASSERT_TRUE(written) << written.error();
    }
    File f = open(path, "rb");
    ASSERT_TRUE(f);
    auto decoded = r.jpeg ? decode_jpeg(f.get(), r.format, any_size) : decode_png(f.get(), any_size);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->width, kW);
    ASSERT_EQ(decoded->height, kH);
    ASSERT_EQ(decoded->pixels.size(), std::size_t{kW} * kH * r.want.size());
    // The remainder picks the channel: in RGB, byte 4 is the second pixel's green and is compared
    // with want[1].
    for (std::size_t i = 0; i < decoded->pixels.size(); ++i)
      ASSERT_NEAR(decoded->pixels[i], r.want[i % r.want.size()], r.tolerance) << "byte " << i;
  }
}

// Bad input fails with the library's own text, or the size check's, and never half-decodes.
TEST(ImageCodec, FailuresCarryTheirText) {
  TempDir dir;
  const auto png_bytes = read_text(fx_png());
  // Makes sure that the 60 bytes kept below really are a shortened file.
  ASSERT_GT(png_bytes.size(), 100u);
  // Puts the size it was given into its text, so the expected error also proves that the header's
  // true width and height reached the check.
  const auto refuse = [](std::uint32_t w, std::uint32_t h) -> std::optional<std::string> {
    return std::to_string(w) + " by " + std::to_string(h) + " refused";
  };
  struct Row {
    const char* name;
    // Decoding is deferred to the loop, where the row's name is already in the trace.
    std::function<CodecResult<Pixels>()> decode;
    std::string want;
  };
  const auto png_of = [&](const std::string& name, const std::string& bytes, const SizeCheck& check) {
    // Name, bytes and check are copied because the arguments may be temporaries gone before the
    // call; dir outlives the rows and is held by reference.
    return [&dir, name, bytes, check] {
      write_text(dir.path / name, bytes);
      File f = open(dir.path / name, "rb");
      return decode_png(f.get(), check);
    };
  };
  const std::string jpeg = read_text(fx_jpeg());
  // 0x6e 0x6f are the letters "no" of the text. The PNG signature and header chunk take 33 bytes,
  // so the cut at 60 leaves the size readable and the failure comes later, in the data.
  const Row rows[] = {
      {"no JPEG", [] { return decode_jpeg("not a picture", PixelFormat::rgb, any_size); },
       "Not a JPEG file: starts with 0x6e 0x6f"},
      {"empty JPEG", [] { return decode_jpeg(std::string_view(), PixelFormat::gray, any_size); }, "Empty input file"},
      {"JPEG refused by size", [&] { return decode_jpeg(jpeg, PixelFormat::gray, refuse); }, "160 by 120 refused"},
      {"JPEG to RGBA", [&] { return decode_jpeg(jpeg, PixelFormat::rgba, any_size); },
       "JPEG is decoded to grey or RGB only"},
      {"no PNG", png_of("text.png", "not a picture", any_size), "Not a PNG file"},
      {"PNG cut short", png_of("cut.png", png_bytes.substr(0, 60), any_size), "Read Error"},
      {"PNG refused by size", png_of("whole.png", png_bytes, refuse), "200 by 100 refused"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto decoded = r.decode();
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), r.want);
  }

  // One RGBA pixel serves both calls. The first is refused for its format, the second because a
  // stride of 2 cannot hold the 3 bytes of an RGB pixel.
  const std::uint8_t px[4] = {1, 2, 3, 4};
  File out = open(dir.path / "out.jpg", "wb");
  ASSERT_TRUE(out);
  auto rgba = encode_jpeg(out.get(), PixelRows{px, 4, 1, 1, PixelFormat::rgba}, 75);
  ASSERT_FALSE(rgba);
  EXPECT_EQ(rgba.error(), "JPEG has no alpha channel");
  auto short_rows = encode_png(out.get(), PixelRows{px, 2, 1, 1, PixelFormat::rgb});
  ASSERT_FALSE(short_rows);
  EXPECT_EQ(short_rows.error(), "the rows are shorter than the picture is wide");
}

}  // namespace
