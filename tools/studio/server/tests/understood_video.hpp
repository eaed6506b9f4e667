#pragma once
// A project's understood video for tests of the search over HTTP: the asset "a1" (a small source
// file under the data root's "footage") with a stored visual result of the run "v1" in its
// segments, written beside the running server as its analysis would have.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_support.hpp"
#include "zo_basics/analysis_document_ext.hpp"
#include "zo_editor/project.hpp"
#include "zo_search/catalog.hpp"
#include "zo_workflows/project_update.hpp"

namespace zo_test {

inline void give_understood_video(const Studio& s, const std::string& project,
                                  std::vector<zo_contracts::visual::VisualSegment> segments) {
  using zo_contracts::json::Value;
  zo_contracts::MediaAsset a;
  a.id = "a1";
  a.name = "a1.mp4";
  a.info.kind = zo_contracts::MediaKind::video;
  a.info.duration_us = 10'000'000;
  a.info.width = 160;
  a.info.height = 120;
  a.source_path = (s.dir.path / "footage" / a.name).string();
  write_text(a.source_path, "bytes");
  auto sig = zo_search::catalog::source_on_disk(a.source_path);
  ASSERT_TRUE(sig.has_value());
  a.source_size = sig->size;
  a.source_modified_ms = sig->modified_ms;
  zo_contracts::visual::VisualResult result;
  result.segments = std::move(segments);
  using zo_contracts::analysis::AnalysisTool;
  auto doc = zo_basics::make_analysis_document(AnalysisTool::visual, &a, "v1", Value::object(), std::move(result));
  const std::string ref = "data/artifacts/" + project + "/visual/a1/v1/result.json";
  ASSERT_TRUE(zo_basics::write_analysis_document((s.dir.path / ref).parent_path(), doc).has_value());
  a.analyses.push_back({AnalysisTool::visual, "v1", ref,
                        zo_contracts::analysis::SourceSignature{a.source_size, a.source_modified_ms}, Value::object()});
  auto editor = zo_editor::project::Editor::make(s.dir.path);
  ASSERT_TRUE(editor.has_value()) << editor.error().to_string();
  auto done = zo_workflows::update_project(*editor, project, [&](zo_contracts::Project& p) -> zo_contracts::Result<void> {
    p.assets.push_back(a);
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
}

// Two windows of five seconds by the sea: "海边", "海边的城".
inline void give_understood_video(const Studio& s, const std::string& project) {
  std::vector<zo_contracts::visual::VisualSegment> segments;
  for (auto [id, start] : {std::pair{"w1", 0}, std::pair{"w2", 5'000'000}}) {
    zo_contracts::visual::VisualSegment segment;
    segment.id = id;
    segment.range = {start, start + 5'000'000};
    segment.output.title = "海边";
    segment.output.description = "海边的城";
    segments.push_back(segment);
  }
  give_understood_video(s, project, std::move(segments));
}

}  // namespace zo_test
