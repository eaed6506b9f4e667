#pragma once
// What the descriptions of a visual result cite by id: frame samples shown to the model, and
// figures from the asset's other analyses for one span. Every field is required; unknown keys
// are skipped. Nothing here compares ids, runs, paths or ranges with anything.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_contracts::visual {

struct VisualFrameEvidence {
  std::string id;
  FrameSample sample;

  friend bool operator==(const VisualFrameEvidence&, const VisualFrameEvidence&) = default;
};
ZO_RECORD(VisualFrameEvidence, ZO_F(id), ZO_F(sample))

// `values` is any JSON value, null included (the key must still be present); its objects are
// held and written in key order.
struct VisualLocalEvidence {
  std::string id;
  analysis::AnalysisTool tool = analysis::AnalysisTool::temporal;
  std::string run_id;
  std::string result_path;
  analysis::TimeRange range;
  json::Value values;

  friend bool operator==(const VisualLocalEvidence&, const VisualLocalEvidence&) = default;
};
ZO_RECORD(VisualLocalEvidence, ZO_F(id), ZO_F(tool), ZO_F(run_id), ZO_F(result_path), ZO_F(range), ZO_F(values))

// "frame-" and the index in at least six digits: frame-000000, frame-000001, … frame-1000000.
std::string frame_evidence_id(std::size_t index);

// Turns an asset's frame samples, in stored order, into frame evidence: the n-th gets
// frame_evidence_id(n) and its sample with `image_path` replaced by `reference(image_path)` (the
// media store's project-relative reference). The first reference that fails is returned and no
// list is produced.
using ArtifactReference = std::function<Result<std::string>(const std::string& image_path)>;
Result<std::vector<VisualFrameEvidence>> frame_evidence(const std::vector<FrameSample>& samples,
                                                        const ArtifactReference& reference);

}  // namespace zo_contracts::visual
