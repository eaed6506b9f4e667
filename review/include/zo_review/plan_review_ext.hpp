#pragma once
// The review record's own operations: stable finding ids and the layers a review holds. Every
// producer of a review calls `normalize` after changing its findings.

#include "zo_contracts/creative/review.hpp"

namespace zo_review {

// Gives every issue with an empty id "r" followed by n (n from 1 over the whole review, skipping
// ids other issues have), then drops the suggestions' issue ids that name no issue. Idempotent.
void normalize(zo_contracts::creative::PlanReview& review);

// Whether the review holds a layer's results: "rules" when `layers` is empty or names it, the
// others only when named.
bool ran(const zo_contracts::creative::PlanReview& review, zo_contracts::creative::ReviewLayer layer);

}  // namespace zo_review
