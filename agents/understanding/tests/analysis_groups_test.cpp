#include <gtest/gtest.h>

#include <functional>

#include "analysis_fixture.hpp"
#include "zo_contracts/analysis/person.hpp"
#include "zo_understanding_agent/analysis_groups.hpp"

namespace {

using namespace zo_understanding_agent_test;
using namespace zo_understanding_agent::analysis;
using zo_contracts::analysis::AnalysisRequest;
using zo_contracts::analysis::FaceObservation;
using zo_contracts::analysis::PersonGroupsResult;
using zo_contracts::analysis::PersonResult;
using zo_contracts::analysis::QualityResult;

// One face of the asset with a unit feature along `axis`.
FaceObservation face(const std::string& asset_id, const std::string& id, int axis) {
  FaceObservation f;
  f.id = id;
  f.asset_id = asset_id;
  f.embedding = std::vector<float>(4, 0.0f);
  (*f.embedding)[axis] = 1.0f;
  return f;
}

// Three assets of three files; each row records person results (or other documents) for them and
// says what the grouping gives.
TEST(GroupPersons, CurrentPersonResultsOfTheProjectGroupedAndRecorded) {
  struct Person {
    std::string asset;
    std::optional<std::string> sface;
    bool person_data = true;
  };
  struct Row {
    std::string label;
    std::vector<Person> results;
    std::function<void(DataRoot&)> after;  // before grouping
    std::string code;
    std::vector<std::string> inputs;  // asset ids of the inputs
    std::size_t groups = 0;
  };
  const Row rows[] = {
      {"nothing to group", {}, {}, "", {}, 0},
      {"two assets", {{"a1", "s1"}, {"a2", "s1"}}, {}, "", {"a1", "a2"}, 2},
      {"source changed after the analysis", {{"a1", "s1"}, {"a2", "s1"}},
       [](DataRoot& d) { write_text(d.root / "b.mp4", "longer video"); }, "", {"a1"}, 1},
      {"source deleted", {{"a1", "s1"}, {"a2", "s1"}}, [](DataRoot& d) { fs::remove(d.root / "b.mp4"); },
       "source_missing", {}, 0},
      {"SFace versions differ", {{"a1", "s1"}, {"a2", "s2"}}, {}, "model_version_conflict", {}, 0},
      {"unversioned first, then SFace", {{"a1", std::nullopt}, {"a2", "s1"}}, {}, "", {"a1", "a2"}, 2},
      {"a later one without SFace", {{"a1", std::nullopt}, {"a2", "s1"}, {"a3", std::nullopt}}, {},
       "model_version_conflict", {}, 0},
      {"not a person result", {{"a1", "s1"}, {"a2", "s1", false}}, {}, "", {"a1", "a2"}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    DataRoot d;
    std::vector<MediaAsset> assets;
    for (const std::string name : {"a.mp4", "b.mp4", "c.mp4"}) write_text(d.root / name, "video " + name);
    assets.push_back(d.add_asset("a1", d.root / "a.mp4"));
    assets.push_back(d.add_asset("a2", d.root / "b.mp4"));
    assets.push_back(d.add_asset("a3", d.root / "c.mp4"));
    const AnalysisRequest request;
    int axis = 0;
    for (const auto& p : row.results) {
      MediaAsset& asset = p.asset == "a1" ? assets[0] : p.asset == "a2" ? assets[1] : assets[2];
      AnalysisData data = PersonResult{{}, {face(asset.id, asset.id + "-f", axis++)}};
      if (!p.person_data) data = QualityResult{};
      AnalysisDocument doc = document(AnalysisTool::person, asset, "p-" + asset.id, json::Value::object(), data);
      doc.versions.erase("ffmpeg");
      if (p.sface) doc.versions["sface"] = *p.sface;
      const AnalysisReference ref = d.store(doc);
      d.change([&](Project& pr) { pr.find_asset(asset.id)->analyses.push_back(ref); });
    }
    const AnalysisReference earlier{AnalysisTool::person_groups, "g0", "data/artifacts/x/result.json", std::nullopt,
                                    json::Value::object()};
    d.change([&](Project& pr) { pr.person_groups = earlier; });
    if (row.after) row.after(d);

    auto files = d.files();
    auto store = d.editor();
    auto groups = group_persons(GroupingContext{store, d.project_id, files, request, "run-9"});
    if (!row.code.empty()) {
      ASSERT_FALSE(groups);
      EXPECT_EQ(groups.error().code, row.code);
      EXPECT_EQ(d.project().person_groups, earlier);
      EXPECT_FALSE(fs::exists(d.artifacts() / "person" / "groups" / "run-9"));
      continue;
    }
    ASSERT_TRUE(groups) << groups.error().to_string();
    EXPECT_EQ(d.project().person_groups, *groups);
    EXPECT_EQ(groups->tool, AnalysisTool::person_groups);
    EXPECT_EQ(groups->run_id, "run-9");
    EXPECT_FALSE(groups->source);
    EXPECT_EQ(groups->result_path, "data/artifacts/" + d.project_id + "/person/groups/run-9/result.json");
    auto doc = load_document(files, d.project_id, *groups);
    ASSERT_TRUE(doc) << doc.error().to_string();
    EXPECT_FALSE(doc->asset_id);
    EXPECT_EQ(doc->parameters, groups->parameters);
    std::vector<std::string> inputs;
    const Project now = d.project();
    for (const auto& input : doc->parameters["inputs"].as_array()) {
      inputs.push_back(input["asset_id"].as_string());
      const MediaAsset* asset = now.find_asset(inputs.back());
      EXPECT_EQ(input["reference"], *zo_contracts::to_json_value(asset->analyses.front()));
    }
    EXPECT_EQ(inputs, row.inputs);
    EXPECT_EQ(doc->parameters["similarity_threshold"], json::Value(request.person.similarity_threshold));
    EXPECT_EQ(doc->data.get<PersonGroupsResult>()->groups.size(), row.groups);
    EXPECT_EQ(doc->version("tool"), "0.2.0");
    if (!row.results.empty() && row.results.back().sface) {
      EXPECT_EQ(doc->version("sface"), row.results.back().sface);
    }
  }
}

}  // namespace
