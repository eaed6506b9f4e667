/*
 * Keeps each registered run's stop flag under its id, so one run can be found and stopped, or all
 * at once.
 */
#include "zo_studio/stop_flags.hpp"

#include <vector>

namespace zo_studio {

StopFlag StopMap::find(const std::string& run_id) {
  std::lock_guard lock(mutex);
  auto it = flags.find(run_id);
  return it == flags.end() ? nullptr : it->second;
}

void StopMap::stop_all() {
  std::vector<StopFlag> all;
  {
    std::lock_guard lock(mutex);
    // Set under the lock that guards the copy, so a run registering later sees it and starts with
    // its flag raised.
    stopping = true;
    all.reserve(flags.size());
    for (const auto& [id, flag] : flags) all.push_back(flag);
  }
  for (const StopFlag& flag : all) flag->store(true, std::memory_order_release);
}

StopRegistration::StopRegistration(std::shared_ptr<StopMap> stops, std::string run_id, StopFlag flag)
    : stops_(std::move(stops)), run_id_(std::move(run_id)) {
  std::lock_guard lock(stops_->mutex);
  if (stops_->stopping) flag->store(true, std::memory_order_release);
  stops_->flags.insert_or_assign(run_id_, std::move(flag));
}

StopRegistration::~StopRegistration() {
  if (!stops_) return;  // moved from
  // Outlives the lock's scope, so a last reference is dropped after unlocking.
  StopFlag released;
  {
    std::lock_guard lock(stops_->mutex);
    auto it = stops_->flags.find(run_id_);
    if (it != stops_->flags.end()) {
      released = std::move(it->second);
      stops_->flags.erase(it);
    }
  }
}

}  // namespace zo_studio
