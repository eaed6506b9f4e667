#include "zo_contracts/creative/details.hpp"

namespace zo_contracts::creative {

bool review_stale(const PlanReview* review, std::string_view run_id, std::span<const PlanRecord> plans,
                  std::string_view current_fingerprint) {
  if (!review || !review->timeline_fingerprint) return false;
  const PlanRecord* active = nullptr;
  for (const auto& p : plans)
    if (p.status == PlanStatus::confirmed && p.applied_timeline_version) active = &p;
  return active && active->run_id == run_id && *review->timeline_fingerprint != current_fingerprint;
}

}  // namespace zo_contracts::creative
