#include "zo_understanding/evidence.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "visual_fixtures.hpp"

namespace {

using namespace zo_understanding::testing;
using zo_contracts::MediaAsset;
using zo_understanding::summarize;
using zo_understanding::summarize_groups;
using an::AnalysisTool;

// "id values" of an entry, "not applicable", or "code message".
std::string outcome(const MediaAsset& asset, an::TimeRange window, const an::AnalysisReference& ref,
                    const an::AnalysisDocument& doc, const std::vector<VisualFrameEvidence>& frames = {}) {
  auto r = summarize(asset, window, ref, doc, frames);
  if (!r) return r.error().code + " " + r.error().message;
  if (!*r) return "not applicable";
  return (*r)->id + " " + compact((*r)->values);
}

an::TemporalResult temporal() {
  an::TemporalResult t;
  t.applicable = true;
  for (auto start : {std::int64_t{0}, 2 * s, 7 * s}) t.shots.push_back({{start, start + s}, start});
  t.changes = {{1 * s, {{"lavfi.scd.score", 0.25}}},
               {2 * s, {{"lavfi.scd.score", std::nan("")}}},
               {3 * s, {{"lavfi.scd.score", 0.5}, {"other", 9.0}}},
               {5 * s, {{"lavfi.scd.score", 0.9}}},
               {6 * s, {{"other", 1.0}}}};
  return t;
}

an::ShakeResult shake() {
  an::ShakeResult r;
  r.applicable = true;
  for (int i = 0; i < 4; ++i) r.seconds.push_back({{i * s, (i + 1) * s}, -1.0 - i, 0, 0, 0, i == 2});
  r.seconds.push_back({{5 * s, 6 * s}, 40.0, 0, 0, 0, true});
  r.segments = {{{2 * s, 3 * s}, 1.5, std::nan(""), 2.0, "sustained_oscillation"}, {{5 * s, 6 * s}, 1, 1, 1, "x"}};
  return r;
}

TEST(Evidence, SummariesOfTheWindow) {
  an::QualityResult quality;
  quality.issues = {{"blur", {4 * s, 6 * s}, 12.5, 10.0, an::IssueSeverity::soft},
                    {"black", {0, 5 * s}, std::nullopt, 1.0, an::IssueSeverity::hard}};
  an::AudioResult audio{true, {}, {{1 * s, 2 * s}, {9 * s, 11 * s}}};
  an::PersonResult person;
  person.observations = {face("f-a", 3 * s), face("f-b", 3'100'000), face("f-c", 12 * s)};
  const std::vector<VisualFrameEvidence> frames = {frame("w1:frame-000000", 2 * s), frame("w1:frame-000001", 3 * s),
                                                   frame("w1:frame-000002", 3 * s)};
  struct Row {
    std::string name;
    MediaAsset asset;
    an::TimeRange window;
    AnalysisTool tool;
    an::AnalysisData data;
    std::string expected;
  };
  const auto video = video_asset(), photo = photo_asset();
  const std::vector<Row> rows = {
      {"cuts from the start of the window, scores ignoring NaN and the window end", video, {0, 5 * s},
       AnalysisTool::temporal, temporal(), R"(local-temporal {"cuts_us":[2000000],"max_scene_score":0.5})"},
      {"a cut at the window start counts", video, {2 * s, 7 * s}, AnalysisTool::temporal, temporal(),
       R"(local-temporal {"cuts_us":[2000000],"max_scene_score":0.9})"},
      {"no point with a score", video, {6 * s, 7 * s}, AnalysisTool::temporal, temporal(),
       R"(local-temporal {"cuts_us":[],"max_scene_score":null})"},
      {"a photo has no cuts", photo, {0, 0}, AnalysisTool::temporal, temporal(),
       R"(local-temporal {"cuts_us":[],"max_scene_score":null})"},
      {"issues overlapping the window, whole", video, {5 * s, 10 * s}, AnalysisTool::quality, quality,
       R"(local-quality {"issues":[{"kind":"blur","range":{"end_us":6000000,"start_us":4000000},)"
       R"("severity":"soft","threshold":10.0,"value":12.5}]})"},
      {"a photo takes ranges from 0", photo, {0, 0}, AnalysisTool::quality, quality,
       R"(local-quality {"issues":[{"kind":"black","range":{"end_us":5000000,"start_us":0},)"
       R"("severity":"hard","threshold":1.0,"value":null}]})"},
      {"silences", video, {0, 10 * s}, AnalysisTool::audio, audio,
       R"(local-audio {"silence":[{"end_us":2000000,"start_us":1000000},{"end_us":11000000,"start_us":9000000}]})"},
      {"faces with the first frame of their time", video, {0, 10 * s}, AnalysisTool::person, person,
       R"(local-person {"observations":[{"bbox":[1.5,2.0,30.25,40.0],"frame_id":"w1:frame-000001","id":"f-a",)"
       R"("score":0.75,"source_time_us":3000000},{"bbox":null,"frame_id":null,"id":"f-b","score":0.75,)"
       R"("source_time_us":3100000}]})"},
      {"shake: ratio, swing from 0.0, segments with null for NaN", video, {0, 4 * s}, AnalysisTool::shake, shake(),
       R"(local-shake {"max_swing_pct":0.0,"segments":[{"kind":"sustained_oscillation","mean_crossings":2.0,)"
       R"("mean_swing_pct":1.5,"peak_swing_pct":null,"range":{"end_us":3000000,"start_us":2000000}}],)"
       R"("shaking_ratio":0.25})"},
      {"shake without seconds in the window", video, {8 * s, 9 * s}, AnalysisTool::shake, shake(),
       R"(local-shake {"max_swing_pct":0.0,"segments":[],"shaking_ratio":0.0})"},
      {"shake not applicable", video, {0, 4 * s}, AnalysisTool::shake, an::ShakeResult{}, "not applicable"},
      {"audio not applicable", video, {0, 4 * s}, AnalysisTool::audio, an::AudioResult{}, "not applicable"},
      {"temporal document holding audio", video, {0, 4 * s}, AnalysisTool::temporal, audio, "not applicable"},
      {"quality document holding person",  video, {0, 4 * s}, AnalysisTool::quality, person,
       "invalid_analysis 本地分析类型与引用不匹配"},
      {"person document holding groups", video, {0, 4 * s}, AnalysisTool::person, an::PersonGroupsResult{},
       "invalid_analysis 本地分析类型与引用不匹配"},
      {"groups through summarize", video, {0, 4 * s}, AnalysisTool::person_groups, an::PersonGroupsResult{},
       "invalid_analysis 本地分析类型与引用不匹配"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(row.asset, row.window, reference(row.tool), document(row.tool, row.data), frames),
              row.expected);
  }
  const auto e = summarize(video, {0, 5 * s}, reference(AnalysisTool::temporal),
                           document(AnalysisTool::temporal, temporal()), {});
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->tool, AnalysisTool::temporal);
  EXPECT_EQ((*e)->run_id, "run-temporal");
  EXPECT_EQ((*e)->result_path, "media/temporal/result.json");
  EXPECT_EQ((*e)->range, (an::TimeRange{0, 5 * s}));
}

TEST(Evidence, StaleOrForeignResultsAreRefused) {
  using Change = std::function<void(MediaAsset&, an::AnalysisReference&, an::AnalysisDocument&)>;
  const std::vector<std::pair<std::string, Change>> rows = {
      {"document without asset", [](auto&, auto&, auto& d) { d.asset_id.reset(); }},
      {"document of another asset", [](auto&, auto&, auto& d) { d.asset_id = "a2"; }},
      {"source modified since", [](auto& a, auto&, auto&) { a.source_modified_ms += 1; }},
      {"document source size differs", [](auto&, auto&, auto& d) { d.source->size = 99; }},
      {"reference without source", [](auto&, auto& r, auto&) { r.source.reset(); }},
      {"reference of another tool", [](auto&, auto& r, auto&) { r.tool = AnalysisTool::quality; }},
      {"reference of another run", [](auto&, auto& r, auto&) { r.run_id = "run-x"; }},
      {"parameters 1 against 1.0", [](auto&, auto& r, auto&) { r.parameters = params(1.0); }},
  };
  for (const auto& [name, change] : rows) {
    SCOPED_TRACE(name);
    auto asset = video_asset();
    auto ref = reference(AnalysisTool::temporal);
    auto doc = document(AnalysisTool::temporal, temporal());
    change(asset, ref, doc);
    EXPECT_EQ(outcome(asset, {0, 5 * s}, ref, doc), "source_changed 本地分析结果与当前素材或引用不匹配");
  }
}

TEST(Evidence, PersonGroupsOfTheAsset) {
  const auto person_ref = reference(AnalysisTool::person);
  const auto inputs_with = [](const an::AnalysisReference& r, std::string asset_id = "a1") {
    json::Value input = json::Value::object();
    input.set("asset_id", std::move(asset_id));
    input.set("reference", *zo_contracts::to_json_value(r));
    json::Value p = json::Value::object();
    p.set("inputs", json::Array{std::move(input)});
    return p;
  };
  an::PersonGroupsResult groups;
  groups.groups = {{"g1", {face("o1", 1 * s), face("o2", 12 * s), face("o3", 2 * s, "a2")}, std::nullopt},
                   {"g2", {face("o4", 12 * s), face("o5", 3 * s, "a2")}, std::nullopt},
                   {"g3", {face("o6", 4 * s)}, std::nullopt}};
  using Change = std::function<void(MediaAsset&, an::AnalysisReference&, an::AnalysisDocument&)>;
  struct Row {
    std::string name;
    Change change;
    std::string expected;
  };
  const std::string sound =
      R"(local-person-groups {"groups":[{"group_id":"g1","group_run_id":"run-person_groups","observations":)"
      R"([{"observation_id":"o1","source_time_us":1000000}]},{"group_id":"g3","group_run_id":"run-person_groups",)"
      R"("observations":[{"observation_id":"o6","source_time_us":4000000}]}]})";
  const std::vector<Row> rows = {
      {"groups with members of this asset in the window", [](auto&, auto&, auto&) {}, sound},
      {"document of one asset", [](auto&, auto&, auto& d) { d.asset_id = "a1"; }, "invalid_analysis 人物分组引用无效"},
      {"reference of another tool", [](auto&, auto& r, auto&) { r.tool = AnalysisTool::person; },
       "invalid_analysis 人物分组引用无效"},
      {"other parameters", [](auto&, auto& r, auto&) { r.parameters = params(); }, "invalid_analysis 人物分组引用无效"},
      {"no inputs", [](auto&, auto& r, auto& d) { r.parameters = d.parameters = params(); },
       "invalid_analysis 人物分组缺少来源引用"},
      {"no person analysis", [](auto& a, auto&, auto&) { a.analyses.clear(); }, "source_changed 素材没有当前人物分析"},
      {"person analysis of an older source", [](auto& a, auto&, auto&) { a.analyses[0].source->size = 1; },
       "source_changed 人物分析的原片签名已变化"},
      {"person analysis re-run after the grouping", [](auto& a, auto&, auto&) { a.analyses[0].run_id = "run-new"; },
       "source_changed 人物分组与当前人物分析不匹配"},
      {"grouping of another asset",
       [&](auto&, auto& r, auto& d) { r.parameters = d.parameters = inputs_with(person_ref, "a2"); },
       "source_changed 人物分组与当前人物分析不匹配"},
      {"data of another kind", [](auto&, auto&, auto& d) { d.data = an::PersonResult{}; },
       "invalid_analysis 人物分组结果类型无效"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto asset = video_asset();
    asset.analyses = {reference(AnalysisTool::quality), person_ref};
    std::rotate(asset.analyses.begin(), asset.analyses.begin() + 1, asset.analyses.end());
    auto ref = reference(AnalysisTool::person_groups, inputs_with(person_ref));
    auto doc = document(AnalysisTool::person_groups, groups, inputs_with(person_ref));
    doc.asset_id.reset();
    doc.source.reset();
    row.change(asset, ref, doc);
    auto r = summarize_groups(asset, {0, 10 * s}, ref, doc);
    EXPECT_EQ(r ? r->id + " " + compact(r->values) : r.error().code + " " + r.error().message, row.expected);
  }
}

}  // namespace
