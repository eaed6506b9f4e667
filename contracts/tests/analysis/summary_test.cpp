/*
 * Pins the JSON of the analysis summary and of the whole inspection summary, as text and as a
 * generic value. The first test grows a plain summary into one with visual results to show which
 * empty fields are left out. The second changes a single inspection summary step by step, so its
 * checks depend on their order, and then writes the final state.
 */
#include <gtest/gtest.h>

#include "zo_contracts/analysis/summary.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::analysis;

AnalysisReference quality_ref() {
  // Parameters are an empty object here and null in the person_groups reference below, so the two
  // written forms stay distinguishable.
  return AnalysisReference{AnalysisTool::quality, "r1", "artifacts/p/quality/a1/r1/result.json",
                           SourceSignature{10, 5}, json::Value::object()};
}

TEST(AnalysisSummary, Writing) {
  AnalysisSummary plain{{quality_ref()}, {}, std::nullopt, {}, {}, {}};
  AnalysisSummary visual = plain;
  visual.person_groups =
      AnalysisReference{AnalysisTool::person_groups, "r2", "artifacts/p/person/groups/r2/result.json", std::nullopt, nullptr};
  visual.visual_attempts = {visual::VisualAttempt{"a1", std::nullopt, {}, {}}};
  visual.visual_skipped = {"a2"};
  const std::string ref = R"({"tool":"quality","run_id":"r1","result_path":"artifacts/p/quality/a1/r1/result.json",)"
                          R"("source":{"size":10,"modified_ms":5},"parameters":{}})";
  struct Row {
    std::string got;
    std::string expected;
  };
  // Empty "completed" and "failures" are written as [] and an absent person_groups as null, but
  // empty visual lists lose their keys. The third row therefore shows attempts and skipped assets,
  // yet no "visual_reused".
  const Row rows[] = {
      {*to_json(AnalysisSummary{}), R"({"completed":[],"failures":[],"person_groups":null})"},
      {*to_json(plain), R"({"completed":[)" + ref + R"(],"failures":[],"person_groups":null})"},
      {*to_json(visual),
       R"({"completed":[)" + ref + R"(],"failures":[],"person_groups":{"tool":"person_groups","run_id":"r2",)"
       R"("result_path":"artifacts/p/person/groups/r2/result.json","source":null,"parameters":null},)"
       R"("visual_attempts":[{"asset_id":"a1","context_reference":null,"window_results":[],"failures":[]}],)"
       R"("visual_skipped":["a2"]})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expected);
    EXPECT_EQ(r.got, r.expected);
  }
  // Reading must turn the omitted "visual_reused" back into an empty list for this equality to
  // hold.
  EXPECT_EQ(*from_json<AnalysisSummary>(*to_json(visual)), visual);
  auto v = to_json_value(plain);
  ASSERT_TRUE(v);
  // A null pointer from find means the key is absent, unlike person_groups, which is present and
  // holds null.
  EXPECT_EQ(v->find("visual_reused"), nullptr);
  EXPECT_TRUE((*v)["person_groups"].is_null());
}

TEST(InspectionSummary, WritingAndCompleteness) {
  InspectionSummary s;
  s.project_id = "p";
  s.run_id = "r";
  s.inputs = {"/in/a.mov", "/in/b.jpg"};
  s.import_.imported = {"a1"};
  s.import_.failures = {ImportFailure{"/in/b.jpg", ToolError("unsupported_media", "m")}};
  s.analysis = AnalysisSummary{};
  EXPECT_FALSE(s.all_done());  // one file failed to import
  s.import_.failures.clear();
  EXPECT_TRUE(s.all_done());
  // Imports are clean at this point, so the single failed tool alone makes the run incomplete.
  s.analysis->failures = {AnalysisFailure{"a1", AnalysisTool::shake, ToolError("x", "y")}};
  EXPECT_FALSE(s.all_done());
  s.analysis.reset();
  s.analysis_error = ToolError("no_imported_assets", "本次输入没有成功导入的素材");
  EXPECT_FALSE(s.all_done());
  // The stored flag is set from all_done() by hand, as the last change before writing.
  s.complete = s.all_done();

  auto text = to_json(s);
  ASSERT_TRUE(text);
  // The default request is written separately and spliced in, so the expected text does not depend
  // on its default values.
  auto request = *to_json(AnalysisRequest{});
  EXPECT_EQ(*text, R"({"project_id":"p","run_id":"r","inputs":["/in/a.mov","/in/b.jpg"],"parameters":)" + request +
                       R"(,"import":{"imported":["a1"],"failures":[]},"analysis":null,)"
                       R"("analysis_error":{"code":"no_imported_assets","message":"本次输入没有成功导入的素材",)"
                       R"("details":null},"complete":false})");
  // As a run event: a generic value whose parameters carry the widened f32 thresholds.
  auto v = to_json_value(s);
  ASSERT_TRUE(v);
  // The f32 nearest to 0.9 is slightly smaller, and widening it to a double exposes the digits
  // 0.8999999761581421.
  EXPECT_EQ(*json::write_value((*v)["parameters"]["person"]["score_threshold"]), "0.8999999761581421");
  EXPECT_TRUE((*v)["import"].is_object());
}

}  // namespace
