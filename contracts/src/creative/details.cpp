#include "zo_contracts/creative/details.hpp"

namespace zo_contracts::creative {

const PlanRecord* current_plan(std::span<const PlanRecord> plans) {
  for (auto it = plans.rbegin(); it != plans.rend(); ++it)
    if (it->status == PlanStatus::confirmed && it->applied_timeline_version) return &*it;
  return nullptr;
}

bool review_stale(const PlanReview* review, std::string_view run_id, std::span<const PlanRecord> plans,
                  std::string_view current_fingerprint) {
  if (!review || !review->timeline_fingerprint) return false;
  const PlanRecord* active = current_plan(plans);
  return active && active->run_id == run_id && *review->timeline_fingerprint != current_fingerprint;
}

}  // namespace zo_contracts::creative
