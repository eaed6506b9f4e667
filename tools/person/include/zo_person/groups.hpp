#pragma once
// Person groups across assets: faces gathered greedily into groups whose members are all similar
// enough to one another. Pure functions, any thread.

#include <span>

#include "zo_contracts/analysis/faces.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_person {

// The cosine similarity of two face features in [-1, 1], computed in 32-bit floats with the
// square root of the product of the squared norms as denominator. Fails with invalid_features for
// lengths that differ or are 0, a value that is infinite or NaN, a norm of 0, or norms whose
// product overflows.
zo_contracts::Result<float> similarity(std::span<const float> a, std::span<const float> b);

// The observations in the given order, each joining the first group (in creation order) all of
// whose members it is similar to at least `threshold` and none of which comes from its frame (same
// asset and time), or else starting a new group "person-001", "person-002", …. Members are copies
// without their features; `minimum_similarity` is the least similarity of any two members.
// Fails with invalid_analysis for a threshold outside [-1, 1], missing_features for an observation
// without features, and the errors of `similarity`; the first failure ends the call.
zo_contracts::Result<zo_contracts::analysis::PersonGroupsResult> group(
    std::span<const zo_contracts::analysis::FaceObservation> observations, float threshold);

}  // namespace zo_person
