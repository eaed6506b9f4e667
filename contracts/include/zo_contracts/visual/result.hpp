#pragma once
// The visual understanding of one asset: its described windows, the evidence they cite, a short
// summary and the context file beside the result document. Every key is required on reading;
// unknown keys are skipped. The readers check the shape only (no version or modality check, no
// look-up of cited ids).

#include <cstdint>
#include <string>
#include <vector>

#include "zo_contracts/visual/evidence.hpp"
#include "zo_contracts/visual/segment.hpp"

namespace zo_contracts::visual {

struct VisualResult {
  std::uint32_t schema_version = 1;
  std::string modality = "visual_only";
  std::string asset_summary;
  std::vector<std::string> summary_segment_ids;
  std::vector<VisualSegment> segments;
  std::vector<VisualFrameEvidence> evidence;
  std::vector<VisualLocalEvidence> local_evidence;
  std::string context_reference;  // project-relative path of "context.json"

  friend bool operator==(const VisualResult&, const VisualResult&) = default;
};
ZO_RECORD(VisualResult, ZO_F(schema_version), ZO_F(modality), ZO_F(asset_summary), ZO_F(summary_segment_ids),
          ZO_F(segments), ZO_F(evidence), ZO_F(local_evidence), ZO_F(context_reference))

struct VisualSummary {
  std::string asset_summary;
  std::vector<std::string> summary_segment_ids;

  friend bool operator==(const VisualSummary&, const VisualSummary&) = default;
};

// A video's summary: the segments' titles trimmed of Unicode white space (U+3000 included), the
// empty ones left out, joined by the full-width semicolon "；"; every segment's id, in order.
VisualSummary video_summary(const std::vector<VisualSegment>& segments);
// A photo's summary: the first segment's description unchanged and that segment's id alone
// (nothing when there is no segment).
VisualSummary photo_summary(const std::vector<VisualSegment>& segments);

}  // namespace zo_contracts::visual
