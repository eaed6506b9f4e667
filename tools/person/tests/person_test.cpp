/*
 * Runs the face analysis end to end on a small clip made with the ffmpeg program, and checks
 * option limits and document writing by themselves. The fixture prepares what an analysis needs,
 * in order: models, engine, clip, media info and sampled frames. The tests pass these to
 * analyze_with_progress and compare the returned document, the output folder, the recorded
 * progress calls and the engine's counters. For runs that fail they check the error, that no
 * result.json exists and where the progress stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "zo_contracts/layout.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_person/person.hpp"
#include "zo_test/tiny_face_models.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zo_test::faces;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::AnalysisTool;
using zo_contracts::analysis::PersonOptions;
using zo_contracts::analysis::PersonResult;
using zo_person::engine::PersonEngine;

// Each row changes one field of otherwise valid defaults, so a refusal can only be due to that
// field.
TEST(PersonOptionsCheck, AcceptsOnlyUsableOptions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    std::string label;
    std::function<void(PersonOptions&)> change;
    bool ok;
  };
  // The values sit at the limits. 1.0000001f is the next float above 1 and does not round to 1; -0
  // equals 0 and passes; a similarity may go down to -1 because it is a cosine.
  const Row rows[] = {
      {"defaults", [](auto&) {}, true},
      {"interval 0", [](auto& o) { o.interval_us = 0; }, false},
      {"height 0", [](auto& o) { o.max_height = 0; }, false},
      {"width 0", [](auto& o) { o.max_width = 0; }, false},
      {"score just above 1", [](auto& o) { o.score_threshold = 1.0000001f; }, false},
      {"score -0", [](auto& o) { o.score_threshold = -0.0f; }, true},
      {"overlap NaN", [nan](auto& o) { o.nms_threshold = nan; }, false},
      {"similarity -1.5", [](auto& o) { o.similarity_threshold = -1.5f; }, false},
      {"similarity -1", [](auto& o) { o.similarity_threshold = -1; }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    PersonOptions o;
    row.change(o);
    auto r = zo_person::validate_options(o);
    EXPECT_EQ(r.has_value(), row.ok);
    if (!r) {
      EXPECT_EQ(r.error().code, "invalid_analysis");
      EXPECT_EQ(r.error().message, "人物分析采样与阈值无效");
      EXPECT_EQ(r.error().details, std::nullopt);
    }
  }
}

// A one-second 160 × 120 clip, black with a blue 32 × 32 square the tiny detector takes for faces,
// sampled by the media backend into the data root.
class PersonAnalysis : public ::testing::Test {
 protected:
  // A failed ASSERT in here makes gtest skip the test body, so the tests can use `engine` and
  // `frames` without checking them again.
  void SetUp() override {
    install_models(root.path / "models");
    auto opened = PersonEngine::open(root.path / "models");
    ASSERT_TRUE(opened) << opened.error().to_string();
    // The fixture is constructed before any models exist, so the engine starts as an empty
    // optional and is moved in once open has succeeded.
    engine.emplace(std::move(*opened));
    const fs::path clip = root.path / "clip.mp4";
    // The result is 0 only if the shell finds ffmpeg and ffmpeg succeeds, so these tests need the
    // program installed. The quotes keep a path with spaces in one piece.
    ASSERT_EQ(std::system(fmt::format("ffmpeg -v error -y -f lavfi -i "
                                      "color=c=black:s=160x120:r=5:d=1,drawbox=x=64:y=32:w=32:h=32:color=blue:t=fill "
                                      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '{}'",
                                      clip.string())
                              .c_str()),
              0);
    zo_media::FfmpegBackend backend;
    auto info = backend.probe(clip);
    ASSERT_TRUE(info) << info.error().to_string();
    asset.id = "asset-1";
    asset.source_path = clip.string();
    asset.source_size = fs::file_size(clip);
    asset.info = *info;
    zo_contracts::SampleRequest req;
    // Half-second steps through a one-second clip give the two frames that the expected progress
    // and counters rely on.
    req.interval_us = 500000;
    auto sampled = backend.sample_frames(asset, req, root.path / "frames");
    ASSERT_TRUE(sampled) << sampled.error().to_string();
    frames = *sampled;
  }

  // Every progress call as (done, total), in order. gtest makes a new fixture for each test, so
  // the list starts empty.
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  // The returned function holds `this` and must not outlive the fixture.
  zo_person::Progress progress() {
    return [this](std::size_t done, std::size_t total) { calls.emplace_back(done, total); };
  }

  // Declared before the engine and so destroyed after it: the folder outlasts the engine opened
  // from it.
  zo_test::TempDir root;
  std::optional<PersonEngine> engine;
  zo_contracts::MediaAsset asset;
  std::vector<zo_contracts::FrameSample> frames;
};

TEST_F(PersonAnalysis, WritesTheDocumentOfEveryFace) {
  ASSERT_EQ(frames.size(), 2u);
  // None of these nested folders exists yet; the analysis has to create them.
  const fs::path out = root.path / "runs/r1/person";
  auto doc = zo_person::analyze_with_progress(*engine, asset, frames, root.path, PersonOptions{}, "run-1", out,
                                              progress());
  ASSERT_TRUE(doc) << doc.error().to_string();
  // One call comes before the first frame and one after each finished frame, so two frames give
  // three calls.
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {1, 2}, {2, 2}}));

  // Reads the file back, so the equality below shows both that it was written and that nothing is
  // lost in JSON. The later checks use this stored copy.
  auto stored = zo_contracts::from_json<AnalysisDocument>(read_text(out / "result.json"));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(*stored, *doc);
  EXPECT_EQ(stored->tool, AnalysisTool::person);
  EXPECT_EQ(stored->data.kind(), AnalysisTool::person);
  EXPECT_EQ(stored->run_id, "run-1");
  EXPECT_EQ(stored->asset_id, "asset-1");
  EXPECT_EQ(stored->version("tool"), "0.2.0");
  EXPECT_EQ(stored->version("yunet"), engine->versions.at("yunet"));
  EXPECT_EQ(stored->version("onnx_runtime"), engine->versions.at("onnx_runtime"));
  // The options are stored as used, with sorted keys. The thresholds are floats written out with
  // the digits of a double, so 0.3f appears as 0.30000001192092896.
  EXPECT_EQ(zo_contracts::json::write(stored->parameters).value_or(""),
            R"({"interval_us":1000000,"max_height":640,"max_width":640,"nms_threshold":0.30000001192092896,)"
            R"("score_threshold":0.8999999761581421,"similarity_threshold":0.3630000054836273})");

  const auto* result = stored->data.get<PersonResult>();
  ASSERT_TRUE(result);
  // The two samples are half a second apart although the options say interval_us 1000000: the
  // analysis takes the frames it is given and does not thin them out.
  EXPECT_EQ(result->samples, frames);
  // Without this the loop below would pass with no face at all.
  ASSERT_FALSE(result->observations.empty());
  // Starts below any valid time, so a first frame at 0 passes. Equal times are fine, since one
  // frame can hold several faces.
  std::int64_t last_time = -1;
  for (const auto& face : result->observations) {
    SCOPED_TRACE(face.id);
    EXPECT_GE(face.source_time_us, last_time);  // frame by frame
    last_time = face.source_time_us;
    // All three are optional and are dereferenced below.
    ASSERT_TRUE(face.aligned_path && face.embedding && face.annotated_path);
    EXPECT_EQ(fs::path(*face.aligned_path), out / ("aligned-" + face.id + ".png"));
    EXPECT_TRUE(fs::is_regular_file(*face.aligned_path));
    EXPECT_TRUE(fs::is_regular_file(*face.annotated_path));
    // The sum of squares is the squared length, so a value of 1 shows that the stored feature has
    // unit length.
    float sum = 0;
    for (float v : *face.embedding) sum += v * v;
    EXPECT_NEAR(sum, 1.0f, 1e-5);
    // The square lies at (64, 32)-(96, 64) of the source.
    EXPECT_LT(face.bbox[0], 96);
    // bbox[0] + bbox[2] is the right edge. With the line above, the box must overlap 64 to 96 in
    // x: x = 70 with width 20 passes, as 70 < 96 and 90 > 64.
    EXPECT_GT(face.bbox[0] + face.bbox[2], 64);
  }
  // The counters belong to the engine and not to a run; they match this run because the fixture's
  // engine has done nothing else.
  EXPECT_EQ(engine->detected_frames, 2u);
  EXPECT_EQ(engine->embedded_faces, result->observations.size());
}

// No frames: one progress call (0, 0) and a document with empty lists. A manifest model named
// "tool" replaces the document's own "tool" version.
TEST_F(PersonAnalysis, EmptyFrameListStillWritesADocument) {
  write_text(root.path / "models/tool.bin", "t");
  write_manifest(root.path / "models",
                 {{"yunet", "yunet.onnx", ""}, {"sface", "sface.onnx", ""}, {"tool", "tool.bin", ""}});
  // The fixture's engine was opened with the earlier manifest, so a second one is needed to pick
  // up the new entry.
  auto with_tool = PersonEngine::open(root.path / "models");
  ASSERT_TRUE(with_tool);
  const fs::path out = root.path / "empty";
  auto doc = zo_person::analyze_with_progress(*with_tool, asset, {}, root.path, PersonOptions{}, "run-2", out,
                                              progress());
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));
  EXPECT_TRUE(doc->data.get<PersonResult>()->samples.empty());
  EXPECT_TRUE(doc->data.get<PersonResult>()->observations.empty());
  EXPECT_EQ(doc->version("tool"), "tool.bin:" + sha256_of(root.path / "models/tool.bin"));
  EXPECT_TRUE(fs::is_regular_file(out / "result.json"));
}

// A face whose landmarks cannot be aligned ends the whole analysis: no document, the progress
// stopped at the failing frame.
TEST_F(PersonAnalysis, UnalignableFaceEndsTheAnalysis) {
  // The frames themselves are still good, so a face is found; only the source size in the asset is
  // 0, and the landmarks cannot be aligned with that.
  zo_contracts::MediaAsset sizeless = asset;
  sizeless.info.width = 0;
  sizeless.info.height = 0;
  const fs::path out = root.path / "failed";
  auto doc = zo_person::analyze_with_progress(*engine, sizeless, frames, root.path, PersonOptions{}, "run-3", out,
                                              progress());
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().code, "invalid_face");
  EXPECT_EQ(doc.error().message, "人脸关键点无法对齐");
  EXPECT_FALSE(fs::exists(out / "result.json"));
  // The first frame never finished, so (1, 2) is not reported.
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}}));
}

// A stop set while the first frame is reported ends the analysis before that frame: cancelled, no
// document, no face of it stored.
TEST_F(PersonAnalysis, AStopEndsTheAnalysisBetweenFrames) {
  // The analysis gets a pointer to this flag, so it has to live until the call returns.
  std::atomic<bool> stop{false};
  const fs::path out = root.path / "stopped";
  // Setting the flag inside the first progress call fixes the moment of the stop without a second
  // thread.
  auto stop_at_first = [&](std::size_t done, std::size_t total) {
    calls.emplace_back(done, total);
    stop.store(true, std::memory_order_release);
  };
  auto doc = zo_person::analyze_with_progress(*engine, asset, frames, root.path, PersonOptions{}, "run-4", out,
                                              stop_at_first, &stop);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().code, "cancelled");
  EXPECT_EQ(doc.error().message, "已停止");
  // Not even the folder is there, so nothing was written before the stop was noticed.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}}));
  EXPECT_EQ(engine->detected_frames, 0u);
}

// write_document makes the folder and writes the indented document without a final newline.
TEST(PersonDocument, WritesIntoANewFolder) {
  zo_test::TempDir tmp;
  const fs::path folder = tmp.path / "a/b";
  AnalysisDocument doc;
  doc.tool = AnalysisTool::person_groups;
  doc.run_id = "r";
  doc.data = zo_contracts::analysis::PersonGroupsResult{};
  ASSERT_TRUE(zo_person::write_document(folder, doc));
  const std::string text = read_text(folder / "result.json");
  // Checks the two-space indent and that "tool" is the first key.
  EXPECT_TRUE(text.starts_with("{\n  \"tool\": \"person_groups\""));
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(zo_person::model_directory(tmp.path), zo_contracts::layout::models(tmp.path));
}

}  // namespace
