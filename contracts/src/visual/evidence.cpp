#include "zo_contracts/visual/evidence.hpp"

#include <fmt/format.h>

namespace zo_contracts::visual {

std::string frame_evidence_id(std::size_t index) { return fmt::format("frame-{:06}", index); }

Result<std::vector<VisualFrameEvidence>> frame_evidence(const std::vector<FrameSample>& samples,
                                                        const ArtifactReference& reference) {
  std::vector<VisualFrameEvidence> out;
  out.reserve(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    VisualFrameEvidence& e = out.emplace_back(VisualFrameEvidence{frame_evidence_id(i), samples[i]});
    e.sample.image_path = ZO_TRY(reference(samples[i].image_path));
  }
  return out;
}

}  // namespace zo_contracts::visual
