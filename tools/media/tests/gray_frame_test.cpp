/*
 * Checks greyscale resizing, JPEG decoding to grey, and fetching one grey frame through ffmpeg.
 * The resize tests come first with literal pixel values, and the interleaved version is then held
 * against the single-plane one, so a fault in the grey resize shows in the table before it blurs
 * the comparison. The last test runs a real backend and watches the folder as well as the returned
 * image.
 */
#include <gtest/gtest.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/gray_frame.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_media;
using namespace zo_test::media;

TEST(GrayFrame, TriangleResizeTable) {
  struct Row {
    const char* name;
    GrayImage in;
    std::uint32_t width, height;
    std::vector<std::uint8_t> want;
  };
  // In the last two rows the scale is 2, so the triangle reaches 2 input pixels each way. The
  // first output pixel is centred at 1.0; the inputs lie 0.5, 0.5, 1.5 and 2.5 away and weigh
  // 0.75, 0.75, 0.25 and 0. That gives 255 * 0.25 / 1.75 = 36.4, stored as 36, and by symmetry 219
  // for the other.
  const Row rows[] = {
      {"same size keeps every pixel", {3, 1, {10, 20, 30}}, 3, 1, {10, 20, 30}},
      {"halving averages the pair", {2, 1, {0, 200}}, 1, 1, {100}},
      {"flat stays flat", {4, 4, std::vector<std::uint8_t>(16, 100)}, 2, 2, {100, 100, 100, 100}},
      {"enlarging one pixel", {1, 1, {50}}, 3, 2, {50, 50, 50, 50, 50, 50}},
      // The support widens with the reduction: neighbours beyond the box of each output pixel
      // still count (a box filter would give 0 and 255).
      {"support scales with the reduction", {4, 1, {0, 0, 255, 255}}, 2, 1, {36, 219}},
      {"columns", {1, 4, {0, 0, 255, 255}}, 1, 2, {36, 219}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    GrayImage out = resize_triangle(r.in, r.width, r.height);
    EXPECT_EQ(out.width, r.width);
    EXPECT_EQ(out.height, r.height);
    EXPECT_EQ(out.pixels, r.want);
  }
}

// Interleaved pixels are resampled channel by channel, exactly as grey planes of their own.
TEST(GrayFrame, InterleavedResizeMatchesEachPlane) {
  const std::uint32_t w = 7, h = 5;
  Pixels rgb{w, h, {}};
  std::vector<GrayImage> planes(3, GrayImage{w, h, {}});
  for (std::uint32_t i = 0; i < w * h; ++i)
    for (std::size_t c = 0; c < 3; ++c) {
      // The offset of 91 per channel keeps the planes different, so a mixed-up channel shows:
      // pixel 1 is 37, 128, 219.
      const auto v = static_cast<std::uint8_t>((i * 37 + c * 91) % 256);
      rgb.pixels.push_back(v);
      planes[c].pixels.push_back(v);
    }
  // One reduction, the unchanged size and one enlargement.
  for (auto [ow, oh] : {std::pair{3u, 2u}, std::pair{7u, 5u}, std::pair{11u, 9u}}) {
    SCOPED_TRACE(testing::Message() << ow << "x" << oh);
    const Pixels out = resize_triangle(rgb, PixelFormat::rgb, ow, oh);
    ASSERT_EQ(out.pixels.size(), std::size_t{ow} * oh * 3);
    for (std::size_t c = 0; c < 3; ++c) {
      const GrayImage plane = resize_triangle(planes[c], ow, oh);
      for (std::size_t i = 0; i < std::size_t{ow} * oh; ++i) ASSERT_EQ(out.pixels[i * 3 + c], plane.pixels[i]) << c;
    }
  }
}

TEST(GrayFrame, DecodesJpegAndRefusesOtherBytes) {
  auto bytes = zo_basics::read_file(fx_jpeg());
  ASSERT_TRUE(bytes);
  auto image = decode_gray_jpeg(*bytes);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 160u);
  EXPECT_EQ(image->height, 120u);
  ASSERT_EQ(image->pixels.size(), 160u * 120u);
  // The first pixel's value must not fill the whole picture, which rules out a flat or unwritten
  // buffer of the right size.
  EXPECT_NE(std::count(image->pixels.begin(), image->pixels.end(), image->pixels[0]), 160 * 120);

  for (std::string bad : {std::string(), std::string("not a picture"), bytes->substr(0, 200)}) {
    SCOPED_TRACE(bad.size());
    auto r = decode_gray_jpeg(bad);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
  }
}

// The JPEG file is a passing means: gone after success and after failure alike.
TEST(GrayFrame, FrameAtLeavesNoFile) {
  TempDir dir;
  FfmpegBackend backend;
  zo_contracts::MediaAsset asset;
  asset.source_path = fx_video().string();
  asset.info.duration_us = 1'000'000;
  const auto path = dir.path / "check" / "frame-0.jpg";
  auto image = gray_frame_at(backend, asset, 0, 80, path, "frame_check");
  ASSERT_TRUE(image) << image.error().to_string();
  EXPECT_EQ(image->width, 80u);
  EXPECT_EQ(image->height, 60u);
  EXPECT_FALSE(fs::exists(path));

  // The same output path is used again. It was just seen to be absent, so a file found there
  // afterwards could only come from the failed call.
  asset.source_path = (dir.path / "gone.mp4").string();
  auto failed = gray_frame_at(backend, asset, 0, 80, path, "frame_check");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "media_error");
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
