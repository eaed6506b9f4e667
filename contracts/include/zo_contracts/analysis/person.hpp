#pragma once
// The person analysis of one asset: every frame searched for faces, and every face found.

#include <vector>

#include "zo_contracts/analysis/faces.hpp"
#include "zo_contracts/media_info.hpp"

namespace zo_contracts::analysis {

// `observations` are grouped by frame in the order of `samples`, each frame's faces in the
// detector's order.
struct PersonResult {
  std::vector<FrameSample> samples;
  std::vector<FaceObservation> observations;

  friend bool operator==(const PersonResult&, const PersonResult&) = default;
};
ZO_RECORD(PersonResult, ZO_F(samples), ZO_F(observations))

}  // namespace zo_contracts::analysis
