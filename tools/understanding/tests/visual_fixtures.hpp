#pragma once
// Small in-memory assets, references, documents and contexts for the understanding tests.

#include <string>
#include <vector>

#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/visual/context.hpp"
#include "zo_test/forms.hpp"

namespace zo_understanding::testing {

namespace an = zo_contracts::analysis;
namespace json = zo_contracts::json;
using zo_contracts::visual::VisualFrameEvidence;

inline constexpr std::int64_t s = 1'000'000;

inline zo_contracts::MediaAsset video_asset(std::int64_t duration_us = 10 * s) {
  zo_contracts::MediaAsset a;
  a.id = "a1";
  a.source_size = 100;
  a.source_modified_ms = 200;
  a.info.kind = zo_contracts::MediaKind::video;
  a.info.duration_us = duration_us;
  a.info.width = 640;
  a.info.height = 360;
  return a;
}

inline zo_contracts::MediaAsset photo_asset() {
  auto a = video_asset(0);
  a.info.kind = zo_contracts::MediaKind::image;
  return a;
}

inline json::Value params(json::Value x = 1) {
  json::Value p = json::Value::object();
  p.set("x", std::move(x));
  return p;
}

// A reference of the tool that matches document(tool, …) and the assets above.
inline an::AnalysisReference reference(an::AnalysisTool tool, json::Value parameters = params()) {
  const std::string name(an::tool_name(tool));
  return {tool, "run-" + name, "media/" + name + "/result.json", an::SourceSignature{100, 200}, std::move(parameters)};
}

inline an::AnalysisDocument document(an::AnalysisTool tool, an::AnalysisData data, json::Value parameters = params()) {
  an::AnalysisDocument d;
  d.tool = tool;
  d.run_id = "run-" + std::string(an::tool_name(tool));
  d.asset_id = "a1";
  d.source = an::SourceSignature{100, 200};
  d.parameters = std::move(parameters);
  d.data = std::move(data);
  return d;
}

inline VisualFrameEvidence frame(std::string id, std::int64_t time_us, std::string asset_id = "a1") {
  VisualFrameEvidence f;
  f.id = std::move(id);
  f.sample.asset_id = std::move(asset_id);
  f.sample.requested_time_us = time_us;
  f.sample.source_time_us = time_us;
  f.sample.image_path = "media/frames/" + f.id + ".jpg";
  return f;
}

inline an::FaceObservation face(std::string id, std::int64_t time_us, std::string asset_id = "a1") {
  an::FaceObservation o;
  o.id = std::move(id);
  o.asset_id = std::move(asset_id);
  o.source_time_us = time_us;
  o.bbox = {1.5f, 2.0f, 30.25f, 40.0f};
  o.score = 0.75f;
  return o;
}

// A context of the window [0, 10 s) of video_asset() with the given frames, passing the checks.
inline zo_contracts::visual::VisualContext context(std::vector<VisualFrameEvidence> frames,
                                                   std::string window_id = "w1") {
  zo_contracts::visual::VisualContext c;
  c.asset_id = "a1";
  c.kind = zo_contracts::MediaKind::video;
  c.source = {100, 200};
  c.duration_us = 10 * s;
  c.width = 640;
  c.height = 360;
  c.window_id = std::move(window_id);
  c.range = {0, 10 * s};
  c.frames = std::move(frames);
  return c;
}

using zo_test::compact;

}  // namespace zo_understanding::testing
