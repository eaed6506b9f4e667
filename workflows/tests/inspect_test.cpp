// Inspection over real lavfi clips: the refusals that come before any work, the summary of each
// outcome, and the run's events with their progress through the import and analysis ranges.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/inspect.hpp"

namespace {

namespace json = zo_contracts::json;
using zo_contracts::analysis::AnalysisTool;
using zo_contracts::analysis::InspectionRequest;
using zo_contracts::analysis::InspectionSummary;
using zo_test::workflows::Studio;

// Quality alone keeps the analysis of a one-second clip quick.
json::Value quality_only(std::string_view extra = "") {
  // The extra text is spliced in before the closing brace, so it must start with its own comma: `,
  // "quality": {"dark_luma": 300}` gives `{"tools": ["quality"], "quality": {"dark_luma": 300}}`,
  // and no extra text leaves the tools alone.
  auto v = json::parse_value(std::string(R"({"tools": ["quality"])") + std::string(extra) + "}");
  EXPECT_TRUE(v.has_value());
  // EXPECT does not stop the function, so text that fails to parse yields a default value here
  // rather than reading an empty result.
  return v ? *v : json::Value();
}

// The stages of the run's events with their progress, in order.
std::vector<std::pair<std::string, double>> stages(const Studio& s, const std::string& run_id) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& line : s.event_lines(run_id)) {
    const auto* stage = line.find("stage");
    const auto* progress = line.find("progress");
    if (!progress) continue;  // timing notes carry no progress
    // An event that has progress but no string stage stays in the list under an empty name, so its
    // progress is still checked.
    out.emplace_back(stage && stage->is_string() ? stage->as_string() : "", progress->number());
  }
  return out;
}

// Gives the first event of that stage, or nullopt when the run wrote none. The pair is copied out,
// since the list it comes from ends with the loop.
std::optional<std::pair<std::string, double>> stage_named(const Studio& s, const std::string& run_id,
                                                          const std::string& name) {
  for (auto& st : stages(s, run_id))
    if (st.first == name) return st;
  return std::nullopt;
}

TEST(Inspect, RefusalsComeBeforeAnyImportOrEvent) {
  Studio s;
  const std::string clip = (s.media / "clip.mp4").string();
  zo_test::workflows::make_video(clip);
  // Two rows carry two faults at once to pin the order of the checks: an unknown project wins over
  // empty paths, and a blank path wins over parameters that do not read. The row with a real clip
  // beside an ideographic space shows that one blank entry refuses the whole request instead of
  // importing the rest.
  struct Row {
    const char* label;
    bool known_project;
    std::vector<std::string> paths;
    std::optional<json::Value> analysis;
    const char* code;
    const char* message;
  } rows[] = {
      {"unknown project before empty paths", false, {}, std::nullopt, "not_found", "记录不存在"},
      {"no paths", true, {}, std::nullopt, "invalid_input", "请提供素材文件或文件夹路径"},
      {"one entry of two spaces", true, {"  "}, std::nullopt, "invalid_input", "请提供素材文件或文件夹路径"},
      {"a blank entry beside a file", true, {clip, "\u3000"}, std::nullopt, "invalid_input",
       "请提供素材文件或文件夹路径"},
      {"blank path before bad parameters", true, {" "}, json::parse_value(R"({"tools": 3})").value(), "invalid_input",
       "请提供素材文件或文件夹路径"},
      {"parameters that do not read", true, {clip}, json::parse_value(R"({"tools": 3})").value(), "invalid_json",
       "JSON 数据无效"},
      {"no tool selected", true, {clip}, json::parse_value(R"({"tools": []})").value(), "invalid_analysis",
       "请至少选择一个分析工具"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Events are looked up by run id, so an id of its own keeps each row's check apart from the
    // other rows.
    const std::string run_id = "refused" + std::to_string(n++);
    auto log = s.run(run_id);
    auto out = zo_workflows::inspect::inspect(s.editor(), s.backend, row.known_project ? s.project_id : "nope",
                                              InspectionRequest{row.paths, row.analysis}, log);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, row.code);
    EXPECT_EQ(out.error().message, row.message);
    EXPECT_TRUE(s.event_lines(run_id).empty());
    // The rows share one project, so an asset imported by any refused row would show up here.
    EXPECT_TRUE(s.project().assets.empty());
  }
}

TEST(Inspect, NothingImportedFailsWithTheSummaryInTheDetails) {
  Studio s;
  auto log = s.run("r1");
  // Neither path is ever created: one looks like a file, the other like a folder, and both must
  // fail in the same way.
  const std::vector<std::string> paths = {(s.media / "gone.mp4").string(), (s.media / "gone-too").string()};
  auto out = zo_workflows::inspect::inspect(s.editor(), s.backend, s.project_id, {paths, quality_only()}, log);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "inspection_failed");
  EXPECT_EQ(out.error().message, "素材检测流程未产生分析结果");
  ASSERT_TRUE(out.error().details.has_value());
  // The error's details hold the whole summary as JSON, so a caller can still read what happened
  // to each input after the failure.
  auto summary = zo_contracts::from_json<InspectionSummary>(*out.error().details);
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(summary->project_id, s.project_id);
  EXPECT_EQ(summary->run_id, "r1");
  EXPECT_EQ(summary->inputs, paths);
  EXPECT_TRUE(summary->import_.imported.empty());
  ASSERT_EQ(summary->import_.failures.size(), 2u);
  for (const auto& f : summary->import_.failures) {
    EXPECT_EQ(f.error.code, "source_missing");
    EXPECT_EQ(f.error.message, "导入路径不存在");
  }
  // With nothing to analyse, the summary has an analysis error in place of an analysis.
  EXPECT_FALSE(summary->analysis.has_value());
  ASSERT_TRUE(summary->analysis_error.has_value());
  EXPECT_EQ(summary->analysis_error->code, "no_imported_assets");
  EXPECT_EQ(summary->analysis_error->message, "本次输入没有成功导入的素材");
  EXPECT_FALSE(summary->complete);
  // The summary event is written before the call fails.
  auto last = stage_named(s, "r1", "inspection_summary");
  ASSERT_TRUE(last.has_value());
  EXPECT_DOUBLE_EQ(last->second, 0.99);
}

TEST(Inspect, SummaryOfImportAndAnalysis) {
  Studio s;
  const std::string a = (s.media / "a.mp4").string();
  const std::string b = (s.media / "b.mp4").string();
  zo_test::workflows::make_video(a);
  zo_test::workflows::make_video(b);
  const std::string missing = (s.media / "missing.mp4").string();
  // Both rows run on the same project, so the second imports a.mp4 again and still expects it to
  // count as imported. Its missing neighbour only clears `complete`: one analysed asset is enough
  // for the call to succeed.
  struct Row {
    const char* label;
    std::vector<std::string> paths;
    std::size_t imported;
    bool complete;
  } rows[] = {
      {"every file imported and analysed", {a, b}, 2, true},
      {"one input missing", {a, missing}, 1, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string run_id = "run" + std::to_string(n++);
    auto log = s.run(run_id);
    auto out = zo_workflows::inspect::inspect(s.editor(), s.backend, s.project_id, {row.paths, quality_only()}, log);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->run_id, run_id);
    EXPECT_EQ(out->inputs, row.paths);
    EXPECT_EQ(out->parameters.tools, std::vector<AnalysisTool>{AnalysisTool::quality});
    EXPECT_EQ(out->import_.imported.size(), row.imported);
    ASSERT_TRUE(out->analysis.has_value());
    EXPECT_FALSE(out->analysis_error.has_value());
    // Every imported asset must also finish its analysis; in the second row that is one of the two
    // inputs.
    EXPECT_EQ(out->analysis->completed.size(), row.imported);
    EXPECT_EQ(out->complete, row.complete);

    // Progress: 0, the import within 0 to 0.2, 0.2, the analysis within 0.2 to 0.98, 0.99.
    auto st = stages(s, run_id);
    // At least the opening event, the one that ends the import and the closing summary.
    ASSERT_GE(st.size(), 3u);
    EXPECT_EQ(st.front(), std::make_pair(std::string("inspect_inputs"), 0.0));
    EXPECT_EQ(st.back(), std::make_pair(std::string("inspection_summary"), 0.99));
    // Divides the events in two: until `inspect_imported` is seen they are held to the import's
    // range, afterwards to the analysis range.
    bool after_import = false;
    for (const auto& [stage, progress] : st) {
      SCOPED_TRACE(stage);
      // The two end events were checked above, and 0.99 lies outside the analysis range.
      if (stage == "inspect_inputs" || stage == "inspection_summary") continue;
      if (stage == "inspect_imported") {
        EXPECT_DOUBLE_EQ(progress, 0.2);
        after_import = true;
      } else if (after_import) {
        EXPECT_GE(progress, 0.2);
        // The small margin allows for floating-point rounding at the upper end of the range.
        EXPECT_LE(progress, 0.98 + 1e-9);
      } else {
        EXPECT_GE(progress, 0.0);
        EXPECT_LE(progress, 0.2 + 1e-9);
      }
    }
    // Without this, a run that never reported the end of its import could pass the loop with its
    // analysis range unchecked.
    EXPECT_TRUE(after_import);

    // The first event carries the paths and the parameters in force.
    const auto lines = s.event_lines(run_id);
    const auto& details = lines.front()["details"];
    const auto* paths = details.find("paths");
    const auto* parameters = details.find("parameters");
    ASSERT_TRUE(paths && parameters);
    EXPECT_EQ(*paths, zo_contracts::to_json_value(row.paths).value());
    // Compared with the parameters the summary reports, so the event and the result must agree on
    // what was run.
    EXPECT_EQ(*parameters, zo_contracts::to_json_value(out->parameters).value());
  }
}

// The parameters here read well and name a tool, so the request gets past the early refusals and
// the clip is imported; only then does the analysis fail as a whole.
TEST(Inspect, AnalysisThatFailsAsAWholeFailsTheInspection) {
  Studio s;
  const std::string a = (s.media / "a.mp4").string();
  zo_test::workflows::make_video(a);
  auto log = s.run("r1");
  auto out = zo_workflows::inspect::inspect(s.editor(), s.backend, s.project_id,
                                            {{a}, quality_only(R"(, "quality": {"dark_luma": 300})")}, log);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "inspection_failed");
  // Missing details become a plain string, so no empty optional is read and the next assertion
  // judges the outcome.
  auto summary = zo_contracts::from_json<InspectionSummary>(out.error().details.value_or(""));
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(summary->import_.imported.size(), 1u);
  EXPECT_FALSE(summary->analysis.has_value());
  ASSERT_TRUE(summary->analysis_error.has_value());
  // Differs from `no_imported_assets`: here the import succeeded and the analysis itself failed.
  EXPECT_EQ(summary->analysis_error->code, "analysis_failed");
  EXPECT_FALSE(summary->complete);
  // The imported asset stays.
  EXPECT_EQ(s.project().assets.size(), 1u);
}

}  // namespace
