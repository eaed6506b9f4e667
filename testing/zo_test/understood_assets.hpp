#pragma once
// Assets with a hand-written stored visual result: a small source file under the footage folder,
// added to the project, and its result stored as a real analysis document.

#include <gtest/gtest.h>

#include <string>

#include "zo_basics/analysis_document_ext.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/visual/result.hpp"
#include "zo_search/catalog.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/project_update.hpp"

namespace zo_test::workflows {

// An asset added to the project: `source` when given, else a small file under the footage folder.
inline zo_contracts::MediaAsset add_asset(const Studio& s, const std::string& id, zo_contracts::MediaKind kind,
                                          std::int64_t duration_us = 0, const fs::path& source = {}) {
  zo_contracts::MediaAsset a;
  a.id = id;
  a.name = source.empty() ? id + ".bin" : source.filename().string();
  a.info.kind = kind;
  a.info.duration_us = duration_us;
  a.info.width = 160;
  a.info.height = 120;
  a.source_path = source.empty() ? (s.media / a.name).string() : source.string();
  if (source.empty()) write_text(a.source_path, "bytes of " + id);
  auto sig = zo_search::catalog::source_on_disk(a.source_path);
  EXPECT_TRUE(sig.has_value());
  if (sig) {
    a.source_size = sig->size;
    a.source_modified_ms = sig->modified_ms;
  }
  auto r = zo_workflows::update_project(s.editor(), s.project_id, [&](zo_contracts::Project& p) -> zo_contracts::Result<void> {
    p.assets.push_back(a);
    return {};
  });
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return a;
}

// A segment [start, end) with a title and a description.
inline zo_contracts::visual::VisualSegment segment(std::string id, std::int64_t start_us, std::int64_t end_us) {
  zo_contracts::visual::VisualSegment s;
  s.id = std::move(id);
  s.range = {start_us, end_us};
  s.output.title = "title " + s.id;
  s.output.description = "description " + s.id;
  return s;
}

// Stores `result` as the asset's visual result of `run` and points the asset at it, with
// `parameters` as the reference's recorded options.
inline void understand(const Studio& s, const zo_contracts::MediaAsset& a, const std::string& run,
                       zo_contracts::visual::VisualResult result,
                       zo_contracts::json::Value parameters = zo_contracts::json::Value::object()) {
  using zo_contracts::analysis::AnalysisTool;
  auto doc = zo_basics::make_analysis_document(AnalysisTool::visual, &a, run, zo_contracts::json::Value::object(),
                                               std::move(result));
  const auto folder = s.artifacts() / "visual" / a.id / run;
  ASSERT_TRUE(zo_basics::write_analysis_document(folder, doc).has_value());
  const std::string ref = "data/artifacts/" + s.project_id + "/visual/" + a.id + "/" + run + "/result.json";
  auto r = zo_workflows::update_project(s.editor(), s.project_id, [&](zo_contracts::Project& p) -> zo_contracts::Result<void> {
    for (auto& asset : p.assets)
      if (asset.id == a.id)
        asset.analyses.push_back({AnalysisTool::visual, run, ref,
                                  zo_contracts::analysis::SourceSignature{a.source_size, a.source_modified_ms},
                                  parameters});
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

}  // namespace zo_test::workflows
