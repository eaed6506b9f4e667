#include "zo_understanding/context.hpp"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "visual_fixtures.hpp"
#include "zo_understanding/visual_checks.hpp"

namespace {

using namespace zo_understanding::testing;
using zo_contracts::visual::VisualContext;
using zo_contracts::visual::VisualDependency;
using zo_contracts::visual::VisualDependencyStatus;
using zo_contracts::visual::VisualLocation;
using zo_contracts::visual::VisualOptions;
using zo_understanding::build_context;
using zo_understanding::LoadedAnalysis;
using an::AnalysisTool;
using Status = VisualDependencyStatus;

std::string outcome(const zo_contracts::Result<VisualContext>& r) {
  if (!r) return r.error().code + " " + r.error().message;
  std::string ids;
  for (const auto& e : r->local_evidence) ids += (ids.empty() ? "" : " ") + e.id;
  return "ok [" + ids + "]";
}

an::TemporalResult applicable_temporal() {
  an::TemporalResult t;
  t.applicable = true;
  return t;
}

TEST(Context, DependenciesBecomeLocalEvidence) {
  const std::vector<LoadedAnalysis> loaded = {
      {reference(AnalysisTool::temporal), document(AnalysisTool::temporal, applicable_temporal())},
      {reference(AnalysisTool::person), document(AnalysisTool::person, an::PersonResult{})},
      {reference(AnalysisTool::audio), document(AnalysisTool::audio, an::AudioResult{})},
      {reference(AnalysisTool::quality), document(AnalysisTool::quality, an::QualityResult{})},
  };
  const auto dep = [](AnalysisTool tool, Status status, std::vector<an::AnalysisReference> refs) {
    return VisualDependency{tool, status, std::move(refs)};
  };
  const auto ref = [](AnalysisTool tool) { return reference(tool); };
  struct Row {
    std::string name;
    std::string window_id;
    std::vector<VisualDependency> deps;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a repeated tool, even an unusable one", "w1",
       {dep(AnalysisTool::temporal, Status::available, {ref(AnalysisTool::temporal)}),
        dep(AnalysisTool::quality, Status::not_run, {}), dep(AnalysisTool::temporal, Status::failed, {})},
       "invalid_visual_context 本地分析依赖重复"},
      {"unusable statuses are carried without evidence", "w1",
       {dep(AnalysisTool::temporal, Status::not_run, {}),
        dep(AnalysisTool::quality, Status::failed, {ref(AnalysisTool::quality), ref(AnalysisTool::quality)}),
        dep(AnalysisTool::audio, Status::not_applicable, {ref(AnalysisTool::person)})},
       "ok []"},
      {"usable with a reference of another tool", "w1",
       {dep(AnalysisTool::temporal, Status::available, {ref(AnalysisTool::quality)})},
       "invalid_visual_context 本地分析依赖缺少唯一引用"},
      {"usable without a reference", "w1", {dep(AnalysisTool::quality, Status::available, {})},
       "invalid_visual_context 本地分析依赖缺少唯一引用"},
      {"usable with two references", "w1",
       {dep(AnalysisTool::quality, Status::available, {ref(AnalysisTool::quality), ref(AnalysisTool::quality)})},
       "invalid_visual_context 本地分析依赖缺少唯一引用"},
      {"parameters 1.0 against a loaded 1", "w1",
       {dep(AnalysisTool::quality, Status::available, {reference(AnalysisTool::quality, params(1.0))})},
       "invalid_visual_context 本地分析引用未提供对应结果"},
      {"nothing loaded under the result path", "w1",
       {dep(AnalysisTool::quality, Status::available,
            {[] {
              auto r = reference(AnalysisTool::quality);
              r.result_path += ".old";
              return r;
            }()})},
       "invalid_visual_context 本地分析引用未提供对应结果"},
      {"available and not detected give prefixed entries", "w7",
       {dep(AnalysisTool::temporal, Status::available, {ref(AnalysisTool::temporal)}),
        dep(AnalysisTool::shake, Status::not_run, {}),
        dep(AnalysisTool::person, Status::not_detected, {ref(AnalysisTool::person)})},
       "ok [w7:local-temporal w7:local-person]"},
      {"a usable result that does not apply", "w1",
       {dep(AnalysisTool::audio, Status::available, {ref(AnalysisTool::audio)})},
       "invalid_visual_context 不适用的结果不能标记为可用"},
      {"a reference of another source finds nothing", "w1",
       {dep(AnalysisTool::quality, Status::available,
            {[] {
              auto r = reference(AnalysisTool::quality);
              r.source->size = 5;
              return r;
            }()})},
       "invalid_visual_context 本地分析引用未提供对应结果"},
      {"dependency errors come before the window id", "",
       {dep(AnalysisTool::quality, Status::available, {})}, "invalid_visual_context 本地分析依赖缺少唯一引用"},
      {"empty window id", "", {}, "invalid_visual_context 缺少窗口编号"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = build_context(video_asset(), row.window_id, {0, 5 * s}, {frame("f1", s)}, row.deps, loaded);
    EXPECT_EQ(outcome(r), row.expected);
    if (r) {
      EXPECT_EQ(r->dependencies, row.deps);
    }
  }

  // A loaded document that no longer matches the asset's source: the summary's own error.
  auto stale = loaded;
  stale[3].document.source->modified_ms = 1;
  EXPECT_EQ(outcome(build_context(video_asset(), "w1", {0, 5 * s}, {},
                                  {dep(AnalysisTool::quality, Status::available, {ref(AnalysisTool::quality)})}, stale)),
            "source_changed 本地分析结果与当前素材或引用不匹配");
}

TEST(Context, BuiltContextCarriesTheAssetAndWindow) {
  auto asset = video_asset(8 * s);
  auto r = build_context(asset, "w2", {2 * s, 4 * s}, {frame("f1", 3 * s)}, {}, {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->asset_id, "a1");
  EXPECT_EQ(r->source, (an::SourceSignature{100, 200}));
  EXPECT_EQ(r->duration_us, 8 * s);
  EXPECT_EQ(r->width, 640u);
  EXPECT_EQ(r->height, 360u);
  EXPECT_EQ(r->window_id, "w2");
  EXPECT_EQ(r->range, (an::TimeRange{2 * s, 4 * s}));
  ASSERT_EQ(r->frames.size(), 1u);
  EXPECT_EQ(r->frames[0].id, "f1");
  EXPECT_FALSE(r->location.has_value());

  std::vector<VisualFrameEvidence> many;
  for (std::size_t i = 0; i <= zo_understanding::max_frames_per_window; ++i) many.push_back(frame("f" + std::to_string(i), s));
  const auto crowded = build_context(asset, "w2", {0, 8 * s}, many, {}, {});
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().message, "窗口画面数量超出上限");
}

TEST(Context, ValidateChecksBelongingThenIds) {
  const std::string foreign = "invalid_visual_context 画面证据不属于素材或当前窗口";
  const std::string ids = "invalid_visual_context 证据编号为空或重复";
  const double inf = std::numeric_limits<double>::infinity();
  const auto place = [](double lat, double lon, std::string tag = "com.apple.quicktime.location.ISO6709") {
    return VisualLocation{"metadata-location", lat, lon, std::move(tag)};
  };
  using Change = std::function<void(VisualContext&)>;
  const std::vector<std::tuple<std::string, Change, std::string>> rows = {
      {"sound", [](VisualContext&) {}, "ok"},
      {"photo window {0, 0} with a frame at 0",
       [](VisualContext& c) {
         c.kind = zo_contracts::MediaKind::image;
         c.range = {0, 0};
         c.frames = {frame("f1", 0)};
       },
       "ok"},
      {"photo window {0, 1}",
       [](VisualContext& c) {
         c.kind = zo_contracts::MediaKind::image;
         c.range = {0, 1};
         c.frames = {};
       },
       foreign},
      {"photo frame off 0",
       [](VisualContext& c) {
         c.kind = zo_contracts::MediaKind::image;
         c.range = {0, 0};
         c.frames = {frame("f1", 1)};
       },
       foreign},
      {"window past the duration", [](VisualContext& c) { c.range = {0, 11 * s}; }, foreign},
      {"empty video window", [](VisualContext& c) { c.range = {s, s}; }, foreign},
      {"negative start", [](VisualContext& c) { c.range = {-1, s}; }, foreign},
      {"frame at the window end", [](VisualContext& c) { c.frames = {frame("f1", 10 * s)}; }, foreign},
      {"frame of another asset", [](VisualContext& c) { c.frames = {frame("f1", s, "a2")}; }, foreign},
      {"evidence of another range",
       [](VisualContext& c) { c.local_evidence = {{"w1:local-audio", AnalysisTool::audio, "r", "p", {0, 5 * s}, {}}}; },
       foreign},
      {"location at the poles' edge", [&](VisualContext& c) { c.location = place(90, -180); }, "ok"},
      {"latitude past 90", [&](VisualContext& c) { c.location = place(90.5, 0); }, foreign},
      {"infinite longitude", [&](VisualContext& c) { c.location = place(0, inf); }, foreign},
      {"location without tag", [&](VisualContext& c) { c.location = place(0, 0, ""); }, foreign},
      {"empty frame id", [](VisualContext& c) { c.frames = {frame("", s)}; }, ids},
      {"frame id equal to an evidence id",
       [](VisualContext& c) {
         c.local_evidence = {{"f1", AnalysisTool::audio, "r", "p", c.range, {}}};
       },
       ids},
      {"location id equal to a frame id",
       [&](VisualContext& c) {
         c.location = place(1, 1);
         c.location->id = "f2";
       },
       ids},
      {"belonging is checked before ids",
       [](VisualContext& c) {
         c.frames = {frame("f1", s), frame("f1", 20 * s)};
       },
       foreign},
  };
  for (const auto& [name, change, expected] : rows) {
    SCOPED_TRACE(name);
    auto c = context({frame("f1", s), frame("f2", 2 * s)});
    change(c);
    const auto r = zo_understanding::visual_checks::validate(c);
    EXPECT_EQ(r ? "ok" : r.error().code + " " + r.error().message, expected);
  }
}

TEST(Context, OptionsCheck) {
  using Change = std::function<void(VisualOptions&)>;
  const std::vector<std::tuple<std::string, Change, bool>> rows = {
      {"sound", [](VisualOptions&) {}, true},
      {"fixed windows", [](VisualOptions& o) { o.window_strategy = zo_contracts::visual::WindowStrategy::fixed; }, true},
      {"equal intervals", [](VisualOptions& o) { o.min_interval_us = o.max_interval_us = 1; }, true},
      {"model of spaces", [](VisualOptions& o) { o.model = " \u3000 "; }, false},
      {"no provider", [](VisualOptions& o) { o.provider = ""; }, false},
      {"a provider naming a path", [](VisualOptions& o) { o.provider = "../../../secret.txt"; }, false},
      {"a provider of spaces", [](VisualOptions& o) { o.provider = " \u3000 "; }, false},
      {"zero interval", [](VisualOptions& o) { o.interval_us = 0; }, false},
      {"zero window", [](VisualOptions& o) { o.window_us = 0; }, false},
      {"negative minimum window", [](VisualOptions& o) { o.min_window_us = -1; }, false},
      {"zero movement start", [](VisualOptions& o) { o.movement_from_us = 0; }, false},
      {"zero minimum interval", [](VisualOptions& o) { o.min_interval_us = 0; }, false},
      {"maximum below minimum", [](VisualOptions& o) { o.max_interval_us = o.min_interval_us - 1; }, false},
      {"zero dimension", [](VisualOptions& o) { o.max_dimension = 0; }, false},
      {"zero travel", [](VisualOptions& o) { o.movement_travel_pct = 0; }, false},
      {"NaN travel", [](VisualOptions& o) { o.movement_travel_pct = std::nan(""); }, false},
  };
  for (const auto& [name, change, ok] : rows) {
    SCOPED_TRACE(name);
    VisualOptions o;
    o.provider = "local";
    o.model = "qwen";
    change(o);
    const auto r = zo_understanding::visual_checks::validate(o);
    EXPECT_EQ(r.has_value(), ok);
    if (!r) {
      EXPECT_EQ(r.error().code, "invalid_visual_options");
      EXPECT_EQ(r.error().message, "需要选择模型并提供有效的采样参数");
    }
  }
}

}  // namespace
