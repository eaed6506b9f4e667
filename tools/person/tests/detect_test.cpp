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
using zo_contracts::analysis::PersonOptions;
using zo_person::engine::FaceCandidate;
using zo_person::engine::PersonEngine;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One cell (a 1 × 1 grid at stride 8) decoded against the threshold and the frame: the score is
// √(clamped cls × clamped obj), the box centred on the offsets, landmarks from the cell's corner.
TEST(Detection, DecodesOneCell) {
  struct Row {
    std::string label;
    float cls, obj;
    std::array<float, 4> bbox;
    float threshold;
    std::uint32_t frame_w;
    std::optional<FaceCandidate> expected;
  };
  const std::array<std::array<float, 2>, 5> marks{{{0, 8}, {8, 8}, {4, 4}, {0, 0}, {8, 0}}};
  const float ln2 = std::log(2.0f);
  const Row rows[] = {
      {"centred box", 1, 1, {0.5f, 0.5f, 0, 0}, 0.9f, 8, FaceCandidate{{0, 0, 8, 8}, marks, 1}},
      {"log sizes", 1, 1, {0.5f, 0.5f, ln2, 0}, 0.9f, 8, FaceCandidate{{-4, 0, 16, 8}, marks, 1}},
      {"values clamped", 1.5f, 0.25f, {0.5f, 0.5f, 0, 0}, 0.5f, 8, FaceCandidate{{0, 0, 8, 8}, marks, 0.5f}},
      {"score equal to threshold kept", 0.25f, 1, {0.5f, 0.5f, 0, 0}, 0.5f, 8, FaceCandidate{{0, 0, 8, 8}, marks, 0.5f}},
      {"score below threshold", 0.25f, 0.99f, {0.5f, 0.5f, 0, 0}, 0.5f, 8, std::nullopt},
      {"negative values give 0", -1, 1, {0.5f, 0.5f, 0, 0}, 0, 8, FaceCandidate{{0, 0, 8, 8}, marks, 0}},
      {"box in the padding", 1, 1, {1.5f, 0.5f, 0, 0}, 0.9f, 8, std::nullopt},
      {"box starting inside", 1, 1, {1.5f, 0.5f, 0, 0}, 0.9f, 9, FaceCandidate{{8, 0, 8, 8}, marks, 1}},
      {"box left of the frame", 1, 1, {-0.5f, 0.5f, 0, 0}, 0.9f, 8, std::nullopt},
      {"infinite size", 1, 1, {0.5f, 0.5f, kInf, 0}, 0.9f, 8, std::nullopt},
      {"zero size", 1, 1, {0.5f, 0.5f, -kInf, 0}, 0.9f, 8, std::nullopt},
      {"offset not a number", 1, 1, {kNaN, 0.5f, 0, 0}, 0, 8, std::nullopt},
      {"score not a number", kNaN, 1, {0.5f, 0.5f, 0, 0}, 0, 8, std::nullopt},
  };
  const std::array<float, 10> kps{0, 1, 1, 1, 0.5f, 0.5f, 0, 0, 1, 0};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const float cls[] = {row.cls}, obj[] = {row.obj};
    std::vector<FaceCandidate> got;
    auto ok = zo_person::engine::decode_stride(8, 1, 1, {cls, obj, row.bbox, kps}, row.frame_w, 8, row.threshold, got);
    ASSERT_TRUE(ok);
    if (!row.expected) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[0].box[k], row.expected->box[k], 1e-5) << k;
    EXPECT_EQ(got[0].landmarks, row.expected->landmarks);
    EXPECT_FLOAT_EQ(got[0].score, row.expected->score);
  }
}

// Cell i lies at row i / cols, column i mod cols; its values at i, 4i and 10i. Lists of the wrong
// length are the model's fault.
TEST(Detection, DecodesTheGridAndChecksLengths) {
  const float cls[] = {0, 0, 0, 0, 0, 1}, obj[] = {1, 1, 1, 1, 1, 1};
  std::vector<float> bbox(24, 0.5f), kps(60, 0);
  for (int k = 0; k < 4; ++k) bbox[20 + k] = k < 2 ? 0.25f : 0;
  kps[50] = 0.75f;
  std::vector<FaceCandidate> got;
  ASSERT_TRUE(zo_person::engine::decode_stride(16, 3, 2, {cls, obj, bbox, kps}, 48, 32, 0.5f, got));
  ASSERT_EQ(got.size(), 1u);
  // Cell 5: column 2, row 1.
  EXPECT_EQ(got[0].box, (std::array<float, 4>{28, 12, 16, 16}));
  EXPECT_EQ(got[0].landmarks[0], (std::array<float, 2>{44, 16}));

  const std::vector<float> five(5, 1), four_n(24, 0), ten_n(60, 0);
  struct Row {
    std::string label;
    std::span<const float> cls, obj, bbox, kps;
  };
  const Row rows[] = {
      {"cls short", five, obj, four_n, ten_n},
      {"obj short", cls, five, four_n, ten_n},
      {"bbox short", cls, obj, std::span(four_n).first(23), ten_n},
      {"kps long", cls, obj, four_n, std::vector<float>(61, 0)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<FaceCandidate> none;
    auto bad = zo_person::engine::decode_stride(16, 3, 2, {row.cls, row.obj, row.bbox, row.kps}, 48, 32, 0, none);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "model_error");
    EXPECT_EQ(bad.error().details, "YuNet output dimensions do not match input");
  }
}

// Duplicates: highest score first (equal scores in their order), a candidate dropped only when it
// overlaps a kept one by more than the threshold.
TEST(Detection, SuppressesDuplicates) {
  auto face = [](float x, float y, float w, float h, float score) { return FaceCandidate{{x, y, w, h}, {}, score}; };
  struct Row {
    std::string label;
    std::vector<FaceCandidate> in;
    float threshold;
    std::vector<float> kept_scores;
  };
  const Row rows[] = {
      {"order by score, ties stable",
       {face(0, 0, 1, 1, 0.5f), face(10, 0, 1, 1, 0.9f), face(20, 0, 1, 1, 0.5f), face(30, 0, 1, 1, 0.7f)},
       0.3f,
       {0.9f, 0.7f, 0.5f, 0.5f}},
      {"overlap equal to threshold kept", {face(0, 0, 4, 4, 0.9f), face(0, 0, 4, 2, 0.8f)}, 0.5f, {0.9f, 0.8f}},
      {"overlap above threshold dropped", {face(0, 0, 4, 4, 0.9f), face(0, 0, 4, 2, 0.8f)}, 0.49f, {0.9f}},
      {"threshold 1 keeps identical boxes", {face(0, 0, 4, 4, 0.9f), face(0, 0, 4, 4, 0.8f)}, 1, {0.9f, 0.8f}},
      {"only kept faces suppress",
       {face(0, 0, 4, 4, 0.9f), face(2, 0, 4, 4, 0.8f), face(4, 0, 4, 4, 0.7f)},
       0.3f,
       {0.9f, 0.7f}},
      {"empty boxes never divide by zero", {face(0, 0, 0, 0, 0.9f), face(0, 0, 0, 0, 0.8f)}, 0, {0.9f, 0.8f}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<float> scores;
    for (const auto& f : zo_person::engine::suppress_duplicates(row.in, row.threshold)) scores.push_back(f.score);
    EXPECT_EQ(scores, row.kept_scores);
  }
  // Ties keep the decoding order, seen through the boxes.
  auto kept = zo_person::engine::suppress_duplicates({face(5, 0, 1, 1, 0.5f), face(9, 0, 1, 1, 0.5f)}, 0.3f);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].box[0], 5);
  EXPECT_FLOAT_EQ(zo_person::engine::iou({0, 0, 4, 4}, {2, 2, 4, 4}), 4.0f / 28.0f);
}

// The tiny detector on a 64 × 64 frame with one blue 8 × 8 block at column 2, row 3 of the stride-8
// grid: that cell scores 1, its stride-16 cell 0.5 (a quarter of it blue) and its stride-32 cell
// 0.25. Boxes and landmarks follow from the model's fixed offsets, scaled to the 128 × 128 source.
class TinyDetector : public ::testing::Test {
 protected:
  void SetUp() override {
    install_models(tmp.path / "models");
    auto opened = PersonEngine::open(tmp.path / "models");
    ASSERT_TRUE(opened) << opened.error().to_string();
    engine.emplace(std::move(*opened));
    write_picture(tmp.path / "frames/f.png", 64, 64, [](std::uint32_t x, std::uint32_t y) {
      const bool blue = x >= 16 && x < 24 && y >= 24 && y < 32;
      return std::array<std::uint8_t, 3>{0, 0, static_cast<std::uint8_t>(blue ? 255 : 0)};
    });
    asset.id = "asset-1";
    asset.info.width = 128;
    asset.info.height = 128;
    frame.asset_id = "asset-1";
    frame.source_time_us = 250000;
    frame.image_path = (tmp.path / "frames/f.png").string();
  }

  zo_test::TempDir tmp;
  std::optional<PersonEngine> engine;
  zo_contracts::MediaAsset asset;
  zo_contracts::FrameSample frame;
};

TEST_F(TinyDetector, FindsTheFacesTheWeightsPredict) {
  struct Row {
    std::string label;
    float score_threshold, nms_threshold;
    std::vector<std::array<float, 4>> boxes;  // in source pixels
    std::vector<float> scores;
  };
  const Row rows[] = {
      {"only the stride-8 cell", 0.9f, 0.3f, {{24, 40, 32, 32}}, {1}},
      {"stride 16 too: overlap 0.25 is kept", 0.4f, 0.3f, {{24, 40, 32, 32}, {16, 16, 64, 64}}, {1, 0.5f}},
      {"stride 16 suppressed", 0.4f, 0.2f, {{24, 40, 32, 32}}, {1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    PersonOptions options;
    options.score_threshold = row.score_threshold;
    options.nms_threshold = row.nms_threshold;
    auto faces = engine->detect(asset, frame, tmp.path, options, tmp.path / "out");
    ASSERT_TRUE(faces) << faces.error().to_string();
    ASSERT_EQ(faces->size(), row.boxes.size());
    for (std::size_t i = 0; i < faces->size(); ++i) {
      const auto& f = (*faces)[i];
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(f.bbox[k], row.boxes[i][k], 1e-3) << i << " " << k;
      EXPECT_NEAR(f.score, row.scores[i], 1e-6);
      EXPECT_EQ(f.asset_id, "asset-1");
      EXPECT_EQ(f.source_time_us, 250000);
      EXPECT_EQ(f.image_path, frame.image_path);
      EXPECT_EQ(f.image_width, 64u);
      EXPECT_EQ(f.source_width, 128u);
      EXPECT_FALSE(f.embedding || f.aligned_path);
      ASSERT_TRUE(f.annotated_path);
      EXPECT_TRUE(fs::is_regular_file(*f.annotated_path));
    }
  }
  // The stride-8 landmarks: (offset + cell) × 8, then × 2 to the source.
  auto faces = engine->detect(asset, frame, tmp.path, PersonOptions{}, tmp.path / "out");
  ASSERT_TRUE(faces && faces->size() == 1);
  const std::array<std::array<float, 2>, 5> marks{{{33.6f, 51.2f}, {46.4f, 51.2f}, {40, 57.6f}, {35.2f, 64}, {44.8f, 64}}};
  for (int k = 0; k < 5; ++k) {
    EXPECT_NEAR((*faces)[0].landmarks[k][0], marks[k][0], 1e-3) << k;
    EXPECT_NEAR((*faces)[0].landmarks[k][1], marks[k][1], 1e-3) << k;
  }
}

// The annotated copy shows the box in green and the landmark squares in orange; a frame without
// faces still gets its copy.
TEST_F(TinyDetector, DrawsTheAnnotatedCopy) {
  auto faces = engine->detect(asset, frame, tmp.path, PersonOptions{}, tmp.path / "out");
  ASSERT_TRUE(faces && faces->size() == 1);
  auto drawn = zo_person::detail::read_image(*(*faces)[0].annotated_path);
  ASSERT_TRUE(drawn);
  // A one-pixel line survives JPEG's chroma subsampling only as its brightness and hue: green
  // well above red on the box, red above blue on a landmark square, black away from both.
  auto green = [](const std::uint8_t* px) { return px[1] > 90 && px[1] > px[0] + 40; };
  auto dark = [](const std::uint8_t* px) { return px[0] < 30 && px[1] < 30 && px[2] < 30; };
  // Box (12, 20, 16, 16) in the frame: rows 20 and 36, columns 12 and 28.
  EXPECT_TRUE(green(drawn->at(13, 20)));
  EXPECT_TRUE(green(drawn->at(12, 30)));
  EXPECT_TRUE(green(drawn->at(21, 36)));
  EXPECT_TRUE(green(drawn->at(28, 22)));
  // The landmark at (20, 28.8) inside the blue block: its orange square (columns 19 to 22) brings red.
  EXPECT_GT(drawn->at(19, 29)[0], 120);
  EXPECT_TRUE(dark(drawn->at(5, 8)));
  EXPECT_TRUE(dark(drawn->at(50, 50)));

  write_picture(tmp.path / "frames/black.png", 40, 24, [](auto, auto) { return std::array<std::uint8_t, 3>{}; });
  frame.image_path = (tmp.path / "frames/black.png").string();
  zo_test::TempDir out;
  auto none = engine->detect(asset, frame, tmp.path, PersonOptions{}, out.path / "faces");
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());
  int copies = 0;
  for (const auto& e : fs::directory_iterator(out.path / "faces"))
    copies += e.path().filename().string().starts_with("annotated-") && e.path().extension() == ".jpg";
  EXPECT_EQ(copies, 1);
}

// Refusals: options before anything is read, the frame outside the data root, an unreadable frame,
// a detector without one of its outputs.
TEST_F(TinyDetector, RefusesBadInput) {
  PersonOptions zero_width;
  zero_width.max_width = 0;
  zo_test::TempDir elsewhere;
  write_picture(elsewhere.path / "f.png", 32, 32, [](auto, auto) { return std::array<std::uint8_t, 3>{}; });
  write_text(tmp.path / "frames/broken.jpg", "not a jpeg");

  struct Row {
    std::string label;
    std::string image_path;
    PersonOptions options;
    std::string code;
  };
  const Row rows[] = {
      {"options first", "missing.jpg", zero_width, "invalid_analysis"},
      {"frame outside the root", (elsewhere.path / "f.png").string(), {}, "invalid_path"},
      {"stored frame leaving the root", "../f.png", {}, "invalid_path"},
      {"frame not a picture", "frames/broken.jpg", {}, "image_error"},
      {"unknown extension", "frames/f.gif", {}, "image_error"},
      {"frame missing", "frames/none.png", {}, "image_error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    zo_contracts::FrameSample f = frame;
    f.image_path = row.image_path;
    auto got = engine->detect(asset, f, tmp.path, row.options, tmp.path / "out");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, row.code);
  }

  // A stored, root-relative frame path is accepted.
  zo_contracts::FrameSample stored = frame;
  stored.image_path = "frames/f.png";
  auto relative = engine->detect(asset, stored, tmp.path, PersonOptions{}, tmp.path / "out");
  ASSERT_TRUE(relative) << relative.error().to_string();
  EXPECT_EQ(relative->at(0).image_path, "frames/f.png");

  install_models(tmp.path / "short", "yunet_no_kps32.onnx");
  auto short_engine = PersonEngine::open(tmp.path / "short");
  ASSERT_TRUE(short_engine);
  auto missing = short_engine->detect(asset, frame, tmp.path, PersonOptions{}, tmp.path / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "model_error");
  EXPECT_EQ(missing.error().details, "YuNet missing output kps_32");
}

}  // namespace
