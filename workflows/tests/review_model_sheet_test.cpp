// Contact sheets: the geometry of the cells on the written picture, and the two failures.

#include <gtest/gtest.h>

#include <cstdio>

#include "zo_media/image_codec.hpp"
#include "zo_test/temp_dir.hpp"
#include "zo_workflows/review_model/sheet.hpp"

namespace {

namespace fs = std::filesystem;
using zo_workflows::review_model::make_sheet;

// These tests write small solid-colour frames to a temporary folder, have make_sheet tile them,
// then decode the written sheet and look at its pixels. write_frame and read_sheet both choose the
// codec by file extension, so PNG sheets can be compared exactly while JPEG sheets need a
// tolerance. A test checks the decoded size before it reads pixels, because a failed read yields
// an empty picture. The last test covers a frame that cannot be read and an output extension with
// no format behind it.
struct Rgb {
  std::uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

void write_frame(const fs::path& path, std::uint32_t w, std::uint32_t h, Rgb c) {
  std::vector<std::uint8_t> px;
  // Widening to size_t before multiplying keeps the pixel count from wrapping at 32 bits.
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) px.insert(px.end(), {c.r, c.g, c.b});
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const zo_media::PixelRows rows{px.data(), std::size_t{w} * 3, w, h, zo_media::PixelFormat::rgb};
  auto done = path.extension() == ".png" ? zo_media::encode_png(f, rows) : zo_media::encode_jpeg(f, rows, 95);
  // Closing comes before the assertion, since a failed ASSERT returns from this helper at once and
  // would leave the file open.
  std::fclose(f);
  ASSERT_TRUE(done.has_value()) << done.error();
}

zo_media::Pixels read_sheet(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  // A function that returns a value cannot use ASSERT, so a failed open is recorded by EXPECT and
  // an empty picture goes back to the caller.
  if (!f) return {};
  const zo_media::SizeCheck any = [](std::uint32_t, std::uint32_t) { return std::optional<std::string>(); };
  auto px = path.extension() == ".png" ? zo_media::decode_png(f, any)
                                       : zo_media::decode_jpeg(f, zo_media::PixelFormat::rgb, any);
  std::fclose(f);
  EXPECT_TRUE(px.has_value());
  return px ? *px : zo_media::Pixels{};
}

// Pixels lie row by row, three bytes each: in a 640-wide sheet (2, 1) starts at byte (640 + 2) * 3
// = 1926. The point must lie inside the picture.
Rgb at(const zo_media::Pixels& p, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* q = &p.pixels[(std::size_t{y} * p.width + x) * 3];
  return {q[0], q[1], q[2]};
}

constexpr Rgb kGrey{40, 40, 40};
constexpr Rgb kRed{200, 0, 0};
constexpr Rgb kGreen{0, 200, 0};
constexpr Rgb kBlue{0, 0, 200};

TEST(ReviewModelSheet, PlacesFramesCentredInTheirCells) {
  zo_test::TempDir dir;
  write_frame(dir.path / "wide.png", 320, 180, kRed);
  write_frame(dir.path / "tall.png", 180, 320, kGreen);
  write_frame(dir.path / "tall-blue.png", 180, 320, kBlue);
  write_frame(dir.path / "unused.png", 320, 180, kBlue);
  const fs::path out = dir.path / "sheet-012.png";
  // The first list fills the top row and the second the bottom one. The third top frame has no
  // cell, so the sheet must stay 640 wide.
  auto made = make_sheet({dir.path / "wide.png", dir.path / "tall.png", dir.path / "unused.png"},
                         {dir.path / "tall-blue.png"}, out);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  const auto sheet = read_sheet(out);
  ASSERT_EQ(sheet.width, 640u);
  ASSERT_EQ(sheet.height, 360u);
  struct Probe {
    std::uint32_t x, y;
    Rgb want;
  };
  // 320 × 180 fills the top-left cell; 180 × 320 becomes 101 × 180 at x 109 (left) or 429 (right).
  const Probe probes[] = {
      {0, 0, kRed},      {319, 179, kRed},   {320, 0, kGrey},   {428, 90, kGrey},   {429, 0, kGreen},
      {529, 179, kGreen}, {530, 90, kGrey},  {639, 0, kGrey},   {108, 270, kGrey},  {109, 180, kBlue},
      {209, 359, kBlue}, {210, 270, kGrey},  {320, 180, kGrey}, {639, 359, kGrey},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
    const Rgb got = at(sheet, p.x, p.y);
    EXPECT_EQ(got, p.want) << int(got.r) << " " << int(got.g) << " " << int(got.b);
  }
}

TEST(ReviewModelSheet, EmptyListsGiveAPlainGreyJpeg) {
  zo_test::TempDir dir;
  const fs::path out = dir.path / "sheet-001.jpg";
  ASSERT_TRUE(make_sheet({}, {}, out).has_value());
  EXPECT_EQ(zo_workflows::review_model::sheet_path(dir.path, 1), out);
  const auto sheet = read_sheet(out);
  ASSERT_EQ(sheet.width, 640u);
  ASSERT_EQ(sheet.height, 360u);
  // JPEG is lossy, so each channel may be off by one from the background's 40.
  for (std::uint8_t v : sheet.pixels) ASSERT_NEAR(v, 40, 1);
}

TEST(ReviewModelSheet, FailsOnAMissingFrameOrAnUnknownFormat) {
  zo_test::TempDir dir;
  write_frame(dir.path / "a1.jpg", 320, 180, kRed);
  const fs::path out = dir.path / "sheet-003.jpg";
  auto missing = make_sheet({dir.path / "a1.jpg", dir.path / "a2.jpg"}, {}, out);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "media_error");
  EXPECT_EQ(missing.error().message, "无法读取抽帧图片");
  EXPECT_TRUE(missing.error().details.has_value());
  // A failed sheet must not leave an output file behind.
  EXPECT_FALSE(fs::exists(out));

  // The frame itself is readable here, so the failure comes from the output extension.
  auto unknown = make_sheet({dir.path / "a1.jpg"}, {}, dir.path / "sheet-003.bmpx");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, "media_error");
  EXPECT_EQ(unknown.error().message, "无法保存联系表");
}

}  // namespace
