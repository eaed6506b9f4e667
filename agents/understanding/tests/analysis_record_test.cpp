#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "analysis_fixture.hpp"
#include "zo_understanding_agent/analysis_record.hpp"

namespace {

using namespace zo_understanding_agent_test;
using namespace zo_understanding_agent::analysis;

AnalysisReference ref(AnalysisTool tool, const std::string& run, json::Value params = json::Value::object()) {
  return {tool, run, "data/artifacts/p/" + run + "/result.json", SourceSignature{5, 7}, std::move(params)};
}

std::vector<std::string> runs(const MediaAsset& asset) {
  std::vector<std::string> out;
  for (const auto& r : asset.analyses) out.push_back(r.run_id);
  return out;
}

// A project whose asset a1 has temporal t1 and quality q1 recorded, and person groups g1.
struct Recorded : DataRoot {
  MediaAsset asset;
  Recorded() {
    write_text(root / "clip.mp4", "video");
    asset = add_asset("a1", root / "clip.mp4");
    auto store = editor();
    EXPECT_TRUE(record_local_reference(store, project_id, asset, ref(AnalysisTool::temporal, "t1")));
    EXPECT_TRUE(record_local_reference(store, project_id, asset, ref(AnalysisTool::quality, "q1", parse(R"({"a":1.0})"))));
    EXPECT_TRUE(record_person_groups(store, project_id, ref(AnalysisTool::person_groups, "g1")));
  }
};

TEST(RecordLocalReference, ReplacesTheToolsReferenceOrRefusesAStaleAsset) {
  struct Row {
    std::string label;
    std::function<void(Recorded&, MediaAsset&)> change;  // of the project, then of the caller's asset
    std::string code;
    std::vector<std::string> runs;  // of the stored asset afterwards
  };
  const Row rows[] = {
      {"second quality replaces the first", [](Recorded&, MediaAsset&) {}, "", {"t1", "q2"}},
      {"asset removed meanwhile", [](Recorded& r, MediaAsset&) { r.change([](Project& p) { p.assets.clear(); }); },
       "asset_not_found", {}},
      {"re-imported from another file",
       [](Recorded& r, MediaAsset&) { r.change([](Project& p) { p.assets[0].source_path += ".mov"; }); },
       "source_changed", {"t1", "q1"}},
      {"caller knows another size", [](Recorded&, MediaAsset& a) { a.source_size += 1; }, "source_changed",
       {"t1", "q1"}},
      {"caller knows another time", [](Recorded&, MediaAsset& a) { a.source_modified_ms += 1; }, "source_changed",
       {"t1", "q1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Recorded r;
    MediaAsset caller = r.asset;
    row.change(r, caller);
    const std::string before = read_text(r.project_file());
    auto written = record_local_reference(r.editor(), r.project_id, caller, ref(AnalysisTool::quality, "q2"));
    if (row.code.empty()) {
      ASSERT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(*written, r.project());
      EXPECT_EQ(read_text(r.project_file()), *zo_contracts::to_json_pretty(*written));
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().code, row.code);
      EXPECT_EQ(read_text(r.project_file()), before);
    }
    Project p = r.project();
    if (!row.runs.empty()) {
      EXPECT_EQ(runs(p.assets.at(0)), row.runs);
    }
  }
  Recorded r;
  MediaAsset caller = r.asset;
  caller.source_size += 1;
  EXPECT_EQ(record_local_reference(r.editor(), r.project_id, caller, ref(AnalysisTool::quality, "q2")).error().message,
            "工程的原片引用已变化");
  r.change([](Project& p) { p.assets.clear(); });
  EXPECT_EQ(record_local_reference(r.editor(), r.project_id, r.asset, ref(AnalysisTool::quality, "q2")).error().message,
            "素材已不存在");
}

TEST(RecordPersonGroups, ReplacesTheProjectsGroups) {
  Recorded r;
  auto written = record_person_groups(r.editor(), r.project_id, ref(AnalysisTool::person_groups, "g2"));
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(r.project().person_groups->run_id, "g2");
  EXPECT_EQ(runs(r.project().assets[0]), (std::vector<std::string>{"t1", "q1"}));
}

TEST(RecordVisualReference, AcceptedOnlyWhileItsLocalAnalysesAreCurrent) {
  struct Row {
    std::string label;
    std::function<void(Recorded&)> meanwhile;
    std::vector<AnalysisReference> current;
    std::string code;
  };
  const Row rows[] = {
      {"all current", [](Recorded&) {},
       {ref(AnalysisTool::temporal, "t1"), ref(AnalysisTool::quality, "q1", parse(R"({"a":1.0})")),
        ref(AnalysisTool::person_groups, "g1")},
       ""},
      {"temporal redone meanwhile",
       [](Recorded& r) { (void)record_local_reference(r.editor(), r.project_id, r.asset, ref(AnalysisTool::temporal, "t2")); },
       {ref(AnalysisTool::temporal, "t1")}, "analysis_changed"},
      {"parameters 1 against 1.0", [](Recorded&) {},
       {ref(AnalysisTool::quality, "q1", parse(R"({"a":1})"))}, "analysis_changed"},
      {"groups gone", [](Recorded& r) { r.change([](Project& p) { p.person_groups.reset(); }); },
       {ref(AnalysisTool::person_groups, "g1")}, "analysis_changed"},
      {"shake never recorded", [](Recorded&) {}, {ref(AnalysisTool::shake, "s1")}, "analysis_changed"},
      {"asset re-imported", [](Recorded& r) { r.change([](Project& p) { p.assets[0].source_size = 1; }); },
       {}, "source_changed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Recorded r;
    // An earlier visual reference stays unless the new one is accepted.
    ASSERT_TRUE(record_visual_reference(r.editor(), r.project_id, {r.asset, {}, ref(AnalysisTool::visual, "v1")}));
    row.meanwhile(r);
    VisualUpdate update{r.asset, {}, ref(AnalysisTool::visual, "v2")};
    for (const auto& c : row.current) update.current.push_back({c, AnalysisDocument{}});
    auto written = record_visual_reference(r.editor(), r.project_id, update);
    const Project now = r.project();
    const MediaAsset& stored = now.assets.at(0);
    if (row.code.empty()) {
      ASSERT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(runs(stored), (std::vector<std::string>{"t1", "q1", "v2"}));
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().code, row.code);
      auto visual = std::find_if(stored.analyses.begin(), stored.analyses.end(),
                                 [](const AnalysisReference& a) { return a.tool == AnalysisTool::visual; });
      ASSERT_NE(visual, stored.analyses.end());
      EXPECT_EQ(visual->run_id, "v1");
    }
  }
  Recorded r;
  r.change([](Project& p) { p.person_groups.reset(); });
  VisualUpdate update{r.asset, {{ref(AnalysisTool::person_groups, "g1"), AnalysisDocument{}}}, ref(AnalysisTool::visual, "v2")};
  EXPECT_EQ(record_visual_reference(r.editor(), r.project_id, update).error().message,
            "本地分析已变化，请重新运行内容理解");
}

}  // namespace
