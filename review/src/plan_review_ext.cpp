/*
 * Numbers the issues that have no id and tells which layers a review holds. The ids in use are
 * collected in a pass of their own, so a new id cannot repeat one further down the list.
 */
#include "zo_review/plan_review_ext.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace zo_review {

using zo_contracts::creative::PlanReview;
using zo_contracts::creative::ReviewLayer;

void normalize(PlanReview& review) {
  std::set<std::string, std::less<>> ids;
  for (const auto& issue : review.issues)
    if (!issue.id.empty()) ids.insert(issue.id);
  std::uint64_t n = 1;
  for (auto& issue : review.issues) {
    if (!issue.id.empty()) continue;
    std::string id = fmt::format("r{}", n++);
    while (ids.contains(id)) id = fmt::format("r{}", n++);
    // New ids join the set as well, because the pruning below would otherwise drop references to
    // them.
    ids.insert(id);
    issue.id = std::move(id);
  }
  for (auto& s : review.suggestions)
    std::erase_if(s.issue_ids, [&](const std::string& id) { return !ids.contains(id); });
}

bool ran(const PlanReview& review, ReviewLayer layer) {
  const bool named = std::find(review.layers.begin(), review.layers.end(), layer) != review.layers.end();
  return layer == ReviewLayer::rules ? review.layers.empty() || named : named;
}

}  // namespace zo_review
