#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "pictures.hpp"
#include "zo_person/align.hpp"
#include "zo_test/tiny_face_models.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zo_person_test;
using namespace zo_test::faces;
using zo_person::Similarity;

using Points = std::array<std::array<double, 2>, 5>;
const Points kTemplate{{{38.2946, 51.6963}, {73.5318, 51.5014}, {56.0252, 71.7366}, {41.5493, 92.3655},
                        {70.7299, 92.2041}}};
constexpr double kCx = 56.02616, kCy = 71.90078;

// Each template point moved by f about the template's centroid.
template <class F>
Points moved(F f) {
  Points p{};
  for (std::size_t i = 0; i < 5; ++i) p[i] = f(kTemplate[i][0] - kCx, kTemplate[i][1] - kCy);
  return p;
}

// The fit against hand-computed similarities: the template itself is the identity; a face turned by
// 90° and doubled needs a = 0, b = -1/2; upside down is a rotation by 180°, never a mirror.
TEST(Alignment, FitsTheSimilarity) {
  struct Row {
    std::string label;
    Points points;
    std::optional<Similarity> expected;
    std::string message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {"template", kTemplate, Similarity{1, 0, 0, 0}, ""},
      {"turned 90 degrees and doubled, at (100, 50)",
       moved([](double x, double y) { return std::array<double, 2>{100 - 2 * y, 50 + 2 * x}; }),
       Similarity{0, -0.5, kCx - 25, kCy + 50}, ""},
      {"upside down", moved([](double x, double y) { return std::array<double, 2>{200 - x, 100 - y}; }),
       Similarity{-1, 0, kCx + 200, kCy + 100}, ""},
      {"mirrored fits no reflection",
       moved([](double x, double y) { return std::array<double, 2>{kCx - x, kCy + y}; }), std::nullopt, ""},
      {"all at one point", Points{{{100, 100}, {100, 100}, {100, 100}, {100, 100}, {100, 100}}}, std::nullopt,
       "人脸关键点无法对齐"},
      {"not a number", Points{{{nan, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}}}, std::nullopt, "人脸关键点无法对齐"},
      {"overflowing spread", moved([](double x, double y) { return std::array<double, 2>{x * 1e160, y * 1e160}; }),
       std::nullopt, "人脸关键点无法对齐"},
      {"scale collapses", moved([](double x, double y) { return std::array<double, 2>{x * 1e9, y * 1e9}; }),
       std::nullopt, "人脸对齐变换退化"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto m = zo_person::fit_similarity(row.points);
    if (!row.message.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().code, "invalid_face");
      EXPECT_EQ(m.error().message, row.message);
      continue;
    }
    ASSERT_TRUE(m) << m.error().to_string();
    if (!row.expected) {
      // A mirror image is fitted by a pure rotation of scale below 1, not by a reflection.
      EXPECT_LT(m->a * m->a + m->b * m->b, 1.0);
      continue;
    }
    EXPECT_NEAR(m->a, row.expected->a, 1e-9);
    EXPECT_NEAR(m->b, row.expected->b, 1e-9);
    EXPECT_NEAR(m->cx, row.expected->cx, 1e-6);
    EXPECT_NEAR(m->cy, row.expected->cy, 1e-6);
  }
}

std::array<std::uint8_t, 3> pattern(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 2), static_cast<std::uint8_t>(x + y)};
}

// Bilinear sampling at the inverse transform: the identity copies the top-left corner (black
// beyond the frame); half a pixel off the left edge halves the value, and 127.5 rounds to 128.
TEST(Alignment, WarpsWithABlackBorder) {
  const std::uint32_t w = 120, h = 100;
  std::vector<std::uint8_t> frame(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto c = pattern(x, y);
      std::copy(c.begin(), c.end(), frame.begin() + (std::size_t{y} * w + x) * 3);
    }
  auto out = zo_person::warp_face(frame, w, h, Similarity{1, 0, 0, 0});
  ASSERT_EQ(out.size(), 112u * 112 * 3);
  for (std::uint32_t y : {0u, 57u, 99u, 100u, 111u})
    for (std::uint32_t x : {0u, 64u, 111u}) {
      SCOPED_TRACE(fmt::format("({}, {})", x, y));
      const std::uint8_t* px = out.data() + (std::size_t{y} * 112 + x) * 3;
      const auto want = y < h ? pattern(x, y) : std::array<std::uint8_t, 3>{0, 0, 0};
      EXPECT_EQ((std::array<std::uint8_t, 3>{px[0], px[1], px[2]}), want);
    }

  std::vector<std::uint8_t> white(std::size_t{w} * h * 3, 255);
  auto shifted = zo_person::warp_face(white, w, h, Similarity{1, 0, 0.5, 0});
  EXPECT_EQ(shifted[0], 128);          // (0, 0): half of 255, rounded up
  EXPECT_EQ(shifted[3], 255);          // (1, 0)
  const std::size_t row99 = 99u * 112 * 3;
  EXPECT_EQ(shifted[row99 + 3], 255);  // the last frame row, inside
}

// align end to end: the landmarks in source pixels (twice the frame) are scaled to the frame, so
// template-placed landmarks give the frame's corner; a grey frame becomes RGB.
TEST(Alignment, AlignsAFaceIntoAPng) {
  zo_test::TempDir tmp;
  write_picture(tmp.path / "frame.png", 120, 100, pattern);
  zo_contracts::analysis::FaceObservation face;
  face.image_path = "frame.png";
  face.source_width = 240;
  face.source_height = 200;
  for (std::size_t i = 0; i < 5; ++i)
    face.landmarks[i] = {static_cast<float>(kTemplate[i][0] * 2), static_cast<float>(kTemplate[i][1] * 2)};
  const fs::path out = tmp.path / "faces/aligned-1.png";
  auto ok = zo_person::align(face, tmp.path, out);
  ASSERT_TRUE(ok) << ok.error().to_string();
  auto img = zo_person::detail::read_image(out);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 112u);
  ASSERT_EQ(img->height, 112u);
  // Landmarks rounded to 32-bit floats move the fit by far less than a pixel.
  for (std::uint32_t y : {10u, 60u})
    for (std::uint32_t x : {10u, 90u}) {
      const auto want = pattern(x, y);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(img->at(x, y)[c], want[c], 1) << x << "," << y;
    }
  EXPECT_EQ(img->at(50, 105)[0], 0);

  struct Row {
    std::string label;
    std::function<void(zo_contracts::analysis::FaceObservation&)> change;
    std::string code, message;
  };
  const Row rows[] = {
      {"source width 0", [](auto& f) { f.source_width = 0; }, "invalid_face", "人脸关键点无法对齐"},
      {"landmarks at one point",
       [](auto& f) { f.landmarks.fill({100, 100}); }, "invalid_face", "人脸关键点无法对齐"},
      {"frame outside the root", [](auto& f) { f.image_path = "/etc/hostname"; }, "invalid_path", "产物不在项目内"},
      {"frame missing", [](auto& f) { f.image_path = "gone.jpg"; }, "image_error", "无法读取或保存人脸图片"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto f = face;
    row.change(f);
    const fs::path target = tmp.path / ("bad/" + row.label + ".png");
    auto bad = zo_person::align(f, tmp.path, target);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, row.code);
    EXPECT_EQ(bad.error().message, row.message);
    EXPECT_FALSE(fs::exists(target));
  }
}

}  // namespace
