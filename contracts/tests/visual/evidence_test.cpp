/*
 * Checks frame evidence and local evidence as JSON, and the step that turns frame samples into
 * numbered evidence. The reading tests run tables of inputs against normalised text or exact
 * errors through check_forms. The building tests cover the id format, the rewriting of image paths
 * through a caller's function, and the stop at the first path that function refuses.
 */
#include <string>

#include <gtest/gtest.h>

#include "zo_contracts/visual/evidence.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::visual;
using zo_test::check_forms;
using zo_test::FormCase;

const std::string kSample =
    R"({"asset_id":"a","requested_time_us":0,"source_time_us":33,"image_path":"p.jpg","width":4,"height":2})";
const std::string kFrame = R"({"id":"frame-000000","sample":)" + kSample + "}";

TEST(VisualFrameEvidence, Forms) {
  // Unknown keys are skipped wherever they stand, along with what is nested in them. An error in
  // the inner sample is placed at the inner object's closing brace: column 35 of a 36-character
  // input.
  const FormCase cases[] = {
      {kFrame, kFrame},
      {R"({"sample":)" + kSample + R"(,"x":{"y":[1]},"id":"frame-000000","z":"s"})", kFrame},
      {R"(["frame-000000",)" + kSample + "]", kFrame},
      {R"(["frame-000000"])", "invalid length 1, expected struct VisualFrameEvidence with 2 elements at line 1 column 16"},
      {R"(["frame-000000",)" + kSample + ",1]", "trailing characters at line 1 column 118",
       "invalid length 3, expected fewer elements in array", "invalid length 3, expected 2 elements in sequence"},
      {R"({"id":"f"})", "missing field `sample` at line 1 column 10"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"f","sample":{"asset_id":"a"}})", "missing field `requested_time_us` at line 1 column 35"},
      {R"(null)", "invalid type: null, expected struct VisualFrameEvidence at line 1 column 4"},
  };
  for (const auto& c : cases) check_forms<VisualFrameEvidence>(c);
}

TEST(VisualLocalEvidence, Forms) {
  const std::string tools = "one of `temporal`, `quality`, `audio`, `person`, `person_groups`, `visual`, `shake`";
  // Holds the first five fields without braces, so a row can append values or leave it out.
  const std::string head = R"("id":"local-shake","tool":"shake","run_id":"r","result_path":"p/result.json",)"
                           R"("range":{"start_us":0,"end_us":10})";
  // The values field is required but may hold null. Its objects are written with sorted keys, a
  // before z, and the last of a repeated key wins, so k is 2. The numbers 1 and 1.0 stay distinct.
  // With range and values both missing, the error names range, which is declared first.
  const FormCase cases[] = {
      {"{" + head + R"(,"values":null})", "{" + head + R"(,"values":null})"},
      {"{" + head + R"(,"values":{"z":1,"a":[1,1.0,-1]}})", "{" + head + R"(,"values":{"a":[1,1.0,-1],"z":1}})"},
      {"{" + head + R"(,"values":{"k":1,"k":2}})", "{" + head + R"(,"values":{"k":2}})"},
      {R"(["local-shake","shake","r","p/result.json",[0,10],{}])", "{" + head + R"(,"values":{}})"},
      {R"(["local-shake","shake","r","p/result.json",[0,10]])",
       "invalid length 5, expected struct VisualLocalEvidence with 6 elements at line 1 column 50"},
      {R"(["local-shake","shake","r","p/result.json",[0,10],{},1])", "trailing characters at line 1 column 54",
       "invalid length 7, expected fewer elements in array", "invalid length 7, expected 6 elements in sequence"},
      {"{" + head + "}", "missing field `values` at line 1 column 113"},
      {R"({"id":"l","tool":"shake","run_id":"r","result_path":"p"})", "missing field `range` at line 1 column 56"},
      {R"({"id":"l","tool":{"quality":null},"run_id":"r","result_path":"p","range":[0,1],"values":1})",
       R"({"id":"l","tool":"quality","run_id":"r","result_path":"p","range":{"start_us":0,"end_us":1},"values":1})"},
      {R"({"id":"l","tool":"unknown","run_id":"r","result_path":"p","range":[0,1],"values":1})",
       "unknown variant `unknown`, expected " + tools + " at line 1 column 26"},
      {R"({"id":"l","tool":"Shake","run_id":"r","result_path":"p","range":[0,1],"values":1})",
       "unknown variant `Shake`, expected " + tools + " at line 1 column 24"},
      {R"({"id":"l","tool":"shake","run_id":"r","result_path":"p","range":{"start_us":0},"values":1})",
       "missing field `end_us` at line 1 column 78"},
  };
  for (const auto& c : cases) check_forms<VisualLocalEvidence>(c);
}

TEST(VisualLocalEvidence, ValuesKeepNumberKinds) {
  auto e = from_json<VisualLocalEvidence>(
      R"({"id":"l","tool":"quality","run_id":"r","result_path":"p","range":[0,1],"values":{"b":1,"a":-2.5,"c":-1}})");
  ASSERT_TRUE(e.has_value());
  // A whole number without a sign is kept as u64, a negative whole one as i64, and one with a
  // fraction as f64.
  EXPECT_EQ(e->values["a"].kind(), json::Value::Kind::f64);
  EXPECT_EQ(e->values["b"].kind(), json::Value::Kind::u64);
  EXPECT_EQ(e->values["c"].kind(), json::Value::Kind::i64);
  auto v = to_json_value(*e);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(from_json_value<VisualLocalEvidence>(*v), *e);
  auto pretty = to_json_pretty(*e);
  ASSERT_TRUE(pretty.has_value());
  EXPECT_EQ(from_json<VisualLocalEvidence>(*pretty), *e);
}

TEST(FrameEvidence, Ids) {
  // Six digits is the least width, not a limit: 1000000 gives seven. As text that id sorts before
  // frame-999999, so sorting ids as strings does not keep frame order past that point.
  const std::pair<std::size_t, const char*> rows[] = {
      {0, "frame-000000"}, {1, "frame-000001"}, {999999, "frame-999999"}, {1000000, "frame-1000000"}};
  for (const auto& [n, id] : rows) EXPECT_EQ(frame_evidence_id(n), id);
}

TEST(FrameEvidence, BuildsInOrderWithReferences) {
  std::vector<FrameSample> samples(3);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i].asset_id = "a";
    samples[i].source_time_us = static_cast<std::int64_t>(i) * 1000;
    samples[i].image_path = "/data/p/frames/" + std::to_string(i) + ".jpg";
  }
  // Drops the eight characters of /data/p/, so the sample at index 2 gets frames/2.jpg.
  auto built = frame_evidence(samples, [](const std::string& p) -> Result<std::string> {
    return p.substr(std::string("/data/p/").size());
  });
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->size(), 3u);
  EXPECT_EQ((*built)[2].id, "frame-000002");
  EXPECT_EQ((*built)[2].sample.image_path, "frames/2.jpg");
  EXPECT_EQ((*built)[2].sample.source_time_us, 2000);
  // The input samples keep their full paths; only the samples held in the evidence are rewritten.
  EXPECT_EQ(samples[2].image_path, "/data/p/frames/2.jpg");

  int calls = 0;
  auto failed = frame_evidence(samples, [&](const std::string& p) -> Result<std::string> {
    // Fails on the second of three samples. A count of 2 afterwards shows that the third path is
    // not tried, and the error code shows that the callback's own error comes back.
    if (++calls == 2) return std::unexpected(ToolError("invalid_path", "只能读取项目媒体产物"));
    return p;
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "invalid_path");
  EXPECT_EQ(calls, 2);
  // With no samples there is no path to convert, so even a null function is accepted.
  EXPECT_TRUE(frame_evidence({}, nullptr)->empty());
}

}  // namespace
