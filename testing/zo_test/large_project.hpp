#pragma once
// Project records as large as the studio grows them, built directly in memory: analysed videos of
// an import, or the superseded plans a service keeps.

#include <cstddef>
#include <string>

#include "zo_contracts/creative/plan.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/project.hpp"

namespace zo_test {

// `count` videos, each with its thumbnail, frame samples, proxy and the analyses of a full run.
inline void add_analysed_assets(zo_contracts::Project& p, std::size_t count) {
  using zo_contracts::analysis::AnalysisTool;
  const std::string art = "data/artifacts/" + p.id;
  p.assets.reserve(p.assets.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    zo_contracts::MediaAsset a;
    a.id = "asset-" + std::to_string(i) + "-5f0c2a7e-4b1d-4e9a-9c3f-0d8e6b7a1c2d";
    a.name = "IMG_" + std::to_string(10000 + i) + ".MOV";
    a.source_path = "/Users/someone/Movies/Trip to the coast/day " + std::to_string(i % 30) + "/" + a.name;
    a.source_size = 123456789 + i;
    a.source_modified_ms = 1700000000000 + i;
    a.info.kind = zo_contracts::MediaKind::video;
    a.info.duration_us = 12345678;
    a.info.width = 3840;
    a.info.height = 2160;
    a.thumbnail_path = art + "/thumbnails/" + a.id + ".jpg";
    for (int s = 0; s < 12; ++s)
      a.samples.push_back({a.id, s * 1000000, s * 1000000 + 16683,
                           art + "/frames/" + a.id + "/" + std::to_string(s) + ".jpg", 640, 360});
    a.proxy = zo_contracts::ProxyReference{art + "/proxies/" + a.id + ".mp4", 0, 12345678};
    for (auto tool : {AnalysisTool::temporal, AnalysisTool::quality, AnalysisTool::audio, AnalysisTool::person,
                      AnalysisTool::visual, AnalysisTool::shake}) {
      zo_contracts::json::Value parameters = zo_contracts::json::Value::object();
      parameters.set("sample_interval_us", 1000000);
      parameters.set("model", "default");
      const std::string run = "run-" + std::to_string(i) + "-" + std::string(zo_contracts::analysis::tool_name(tool));
      // Where a local analysis keeps its document: <tool>/<asset>/<run>/result.json.
      a.analyses.push_back(
          {tool, run,
           art + "/" + std::string(zo_contracts::analysis::tool_name(tool)) + "/" + a.id + "/" + run + "/result.json",
           zo_contracts::analysis::SourceSignature{a.source_size, a.source_modified_ms}, parameters});
    }
    p.assets.push_back(std::move(a));
  }
}

// `count` superseded plans, each with its files and the visual runs it used.
inline void add_superseded_plans(zo_contracts::Project& p, std::size_t count) {
  const std::string art = "data/artifacts/" + p.id;
  p.plans.reserve(p.plans.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    zo_contracts::creative::PlanRecord plan;
    plan.run_id = "plan-" + std::to_string(i) + "-0d8e6b7a-1c2d-4b1d-9c3f";
    plan.status = zo_contracts::creative::PlanStatus::superseded;
    plan.script_path = art + "/plans/" + plan.run_id + "/script.json";
    plan.fill_path = art + "/plans/" + plan.run_id + "/fill.json";
    plan.prompt_version = "creative-v3";
    for (int a = 0; a < 8; ++a) plan.visual_runs["asset-" + std::to_string(a)] = "visual-run-" + std::to_string(i);
    plan.created_at_ms = 1700000000000 + i;
    p.plans.push_back(std::move(plan));
  }
}

}  // namespace zo_test
