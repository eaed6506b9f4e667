/*
 * Checks face embedding with tiny models installed in a temporary folder. Plain-coloured pictures
 * make the expected unit-length feature computable by hand, and further cases pin the error for a
 * wrong size, an unusable model output and an unreadable picture. The last test also calls
 * normalize_feature directly with raw vectors that have no usable length. The grey PNG case needs
 * ffmpeg on the command path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "pictures.hpp"
#include "zo_person/engine.hpp"
#include "zo_test/tiny_face_models.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zo_person_test;
using namespace zo_test::faces;
using zo_person::engine::PersonEngine;

// The tiny recogniser gives the mean of each plane (red, green, blue) in its first three values,
// so the feature of a plain face is its colour made unit length.
TEST(Embedding, NormalisesTheRecognisersOutput) {
  zo_test::TempDir tmp;
  install_models(tmp.path / "models");
  auto engine = PersonEngine::open(tmp.path / "models");
  ASSERT_TRUE(engine) << engine.error().to_string();
  // Writes a single-colour picture 112 high and returns its path; only the width can differ, for
  // the wrong-size case.
  auto plain = [&](const std::string& name, std::array<std::uint8_t, 3> c, std::uint32_t w = 112) {
    write_picture(tmp.path / name, w, 112, [c](auto, auto) { return c; });
    return tmp.path / name;
  };

  struct Row {
    std::string label;
    fs::path face;
    std::vector<float> head;  // the first three values; the rest must be 0
  };
  // Three equal values v have length v√3, so each becomes 1/√3, about 0.577, whatever the grey
  // level.
  const float third = 1 / std::sqrt(3.0f);
  // For {30, 40, 0} the length is √(900 + 1600) = 50, which gives 0.6, 0.8 and 0. The blue row
  // would put its 1 in the first place if red and blue were swapped.
  const Row rows[] = {
      {"red and green", plain("rg.png", {30, 40, 0}), {0.6f, 0.8f, 0}},
      {"blue only", plain("b.png", {0, 0, 9}), {0, 0, 1}},
      {"grey", plain("grey.png", {77, 77, 77}), {third, third, third}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto feature = engine->embed(row.face);
    ASSERT_TRUE(feature) << feature.error().to_string();
    ASSERT_EQ(feature->size(), 128u);
    float sum = 0;
    for (std::size_t i = 0; i < feature->size(); ++i) {
      sum += (*feature)[i] * (*feature)[i];
      EXPECT_NEAR((*feature)[i], i < 3 ? row.head[i] : 0.0f, 1e-6) << i;
    }
    // The squares of a unit-length feature add up to 1.
    EXPECT_NEAR(sum, 1.0f, 1e-6);
  }

  // A one-channel PNG is read as RGB with three equal planes.
  const fs::path grey = tmp.path / "gray8.png";
  // The exact grey that ffmpeg writes does not matter, since normalising removes brightness; what
  // counts is that the file has one channel.
  ASSERT_EQ(std::system(fmt::format("ffmpeg -v error -y -f lavfi -i color=c=gray:s=112x112 -frames:v 1 -pix_fmt gray '{}'",
                                    grey.string()).c_str()),
            0);
  auto from_grey = engine->embed(grey);
  ASSERT_TRUE(from_grey) << from_grey.error().to_string();
  EXPECT_NEAR((*from_grey)[0], third, 1e-6);
  EXPECT_NEAR((*from_grey)[2], third, 1e-6);

  struct Bad {
    std::string label;
    fs::path face;
    std::string code;
    // No value means the error must carry no details; "*" leaves them unchecked, because the text
    // comes from the codec.
    std::optional<std::string> details;
  };
  // A picture one pixel too wide is refused, not resized. Black gives an all-zero output, which
  // has no direction to normalise. No rg.bmp is written, and its extension is not a supported one.
  const Bad bad[] = {
      {"113 wide", plain("wide.png", {30, 40, 0}, 113), "invalid_face", std::nullopt},
      {"all zero output", plain("black.png", {0, 0, 0}), "model_error", "invalid SFace feature"},
      {"not a picture", tmp.path / "rg.bmp", "image_error", "*"},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.label);
    auto got = engine->embed(row.face);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, row.code);
    if (row.details != "*") {
      EXPECT_EQ(got.error().details, row.details);
    }
  }
  // The table compares codes and details only, so the message naming the required size is checked
  // here.
  auto wide = engine->embed(tmp.path / "wide.png");
  EXPECT_EQ(wide.error().message, "SFace 输入必须是五点对齐后的 112×112 图片");
}

// A recogniser whose output holds NaN gives no feature.
TEST(Embedding, RefusesANonFiniteOutput) {
  zo_test::TempDir tmp;
  // Only the recogniser differs from the usual set, so opening the engine still succeeds and the
  // refusal comes from embed.
  install_models(tmp.path / "models", "yunet.onnx", "sface_nan.onnx");
  auto engine = PersonEngine::open(tmp.path / "models");
  ASSERT_TRUE(engine) << engine.error().to_string();
  write_picture(tmp.path / "f.png", 112, 112, [](auto, auto) { return std::array<std::uint8_t, 3>{1, 2, 3}; });
  auto got = engine->embed(tmp.path / "f.png");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().details, "invalid SFace feature");

  const float inf = std::numeric_limits<float>::infinity();
  // In turn: no values, length zero, an infinite value, and finite values whose squares overflow,
  // as 1e30 squared is 1e60 while a float ends near 3.4e38.
  for (const auto& raw : {std::vector<float>{}, std::vector<float>{0, 0}, std::vector<float>{1, inf},
                          std::vector<float>{1e30f, 1e30f}}) {
    auto n = zo_person::engine::normalize_feature(raw);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().details, "invalid SFace feature");
  }
}

}  // namespace
