#include <gtest/gtest.h>

#include "analysis_fixture.hpp"
#include "zo_understanding_agent/analysis.hpp"

namespace {

using namespace zo_understanding_agent_test;
using namespace zo_understanding_agent::analysis;
using zo_contracts::analysis::AnalysisRequest;

std::string text(const json::Value& v) { return json::write(v).value_or("?"); }

TEST(MergeParams, ObjectsKeyByKeyEverythingElseWhole) {
  struct Row {
    std::string base, patch, merged;
  };
  const Row rows[] = {
      {R"({"a":{"x":1,"y":2},"b":3})", R"({"a":{"y":5,"z":6}})", R"({"a":{"x":1,"y":5,"z":6},"b":3})"},
      {R"({"tools":["temporal","quality"]})", R"({"tools":["shake"]})", R"({"tools":["shake"]})"},
      {R"({"a":{"x":1}})", R"({"a":null})", R"({"a":null})"},
      {R"({"a":1})", R"([1,2])", R"([1,2])"},
      {R"([1])", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", R"({})", R"({"a":1})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.base + " + " + row.patch);
    EXPECT_EQ(text(merge_params(parse(row.base), parse(row.patch))), row.merged);
  }
}

TEST(Request, ParametersFileThenOverrides) {
  AnalysisRequest defaults;
  struct Row {
    std::string label;
    std::optional<std::string> file;  // "config/analysis.json"; "/" makes it a folder
    std::optional<std::string> overrides;
    std::function<void(AnalysisRequest&)> expect;  // applied to the default request
    std::string code;
  };
  const Row rows[] = {
      {"file with only audio", R"({"tools":["audio"]})", std::nullopt,
       [](AnalysisRequest& r) { r.tools = {AnalysisTool::audio}; }, ""},
      {"no file, one quality option", std::nullopt, R"({"quality":{"blur_threshold":9.0}})",
       [](AnalysisRequest& r) { r.quality.blur_threshold = 9.0; }, ""},
      {"override replaces the tool list", R"({"tools":["temporal","person"],"force_visual":true})",
       R"({"tools":["shake"]})",
       [](AnalysisRequest& r) {
         r.tools = {AnalysisTool::shake};
         r.force_visual = true;
       },
       ""},
      {"a folder is no file", "/", std::nullopt, [](AnalysisRequest&) {}, ""},
      {"file not JSON", "{", std::nullopt, {}, "invalid_json"},
      {"request does not read", std::nullopt, R"({"tools":"all"})", {}, "invalid_json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    zo_test::TempDir dir;
    if (row.file && *row.file == "/") fs::create_directories(dir.path / "config" / "analysis.json");
    else if (row.file) write_text(dir.path / "config" / "analysis.json", *row.file);
    std::optional<json::Value> overrides;
    if (row.overrides) overrides = parse(*row.overrides);
    auto r = request(dir.path, overrides);
    if (row.code.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      AnalysisRequest expected = defaults;
      row.expect(expected);
      EXPECT_EQ(*r, expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, row.code);
    }
  }
}

TEST(Request, AnInstalledSourceInPlaceOfTheFile) {
  struct Fixed final : ParamsSource {
    zo_contracts::Result<std::optional<json::Value>> analysis() const override { return parse(R"({"tools":["shake"]})"); }
  };
  struct Failing final : ParamsSource {
    zo_contracts::Result<std::optional<json::Value>> analysis() const override {
      return std::unexpected(zo_contracts::ToolError("cloud_unavailable", "云端不可用"));
    }
  };
  zo_test::TempDir dir;
  write_text(dir.path / "config" / "analysis.json", R"({"tools":["audio"]})");
  use_params(std::make_shared<Fixed>());
  auto fixed = request(dir.path, std::nullopt);
  use_params(std::make_shared<Failing>());
  auto failing = request(dir.path, parse(R"({"tools":["quality"]})"));
  use_params(nullptr);
  auto local = request(dir.path, std::nullopt);
  ASSERT_TRUE(fixed && local);
  EXPECT_EQ(fixed->tools, std::vector<AnalysisTool>{AnalysisTool::shake});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().code, "cloud_unavailable");
  EXPECT_EQ(local->tools, std::vector<AnalysisTool>{AnalysisTool::audio});
}

TEST(SourceStatus, TheFileNowAgainstTheCatalogue) {
  DataRoot d;
  write_text(d.root / "clip.mp4", "video");
  const MediaAsset asset = d.add_asset("a1", d.root / "clip.mp4");
  struct Row {
    std::string label;
    std::function<void(MediaAsset&)> change;
    bool matches;
    std::string error;
  };
  const Row rows[] = {
      {"unchanged", [](MediaAsset&) {}, true, ""},
      {"catalogued size differs", [](MediaAsset& a) { a.source_size += 1; }, false, ""},
      {"catalogued time differs", [](MediaAsset& a) { a.source_modified_ms -= 1; }, false, ""},
      {"file gone", [](MediaAsset& a) { a.source_path += ".gone"; }, false, "source_missing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    MediaAsset a = asset;
    row.change(a);
    const auto status = source_status(a);
    EXPECT_EQ(status.asset_id, "a1");
    EXPECT_EQ(status.source_matches_catalog, row.matches);
    EXPECT_EQ(status.current_source.has_value(), row.error.empty());
    EXPECT_EQ(status.error ? status.error->code : "", row.error);
  }
}

}  // namespace
