#include "zo_studio/stop_flags.hpp"

namespace zo_studio {

StopFlag StopMap::find(const std::string& run_id) {
  std::lock_guard lock(mutex);
  auto it = flags.find(run_id);
  return it == flags.end() ? nullptr : it->second;
}

StopRegistration::StopRegistration(std::shared_ptr<StopMap> stops, std::string run_id, StopFlag flag)
    : stops_(std::move(stops)), run_id_(std::move(run_id)) {
  std::lock_guard lock(stops_->mutex);
  stops_->flags.insert_or_assign(run_id_, std::move(flag));
}

StopRegistration::~StopRegistration() {
  if (!stops_) return;  // moved from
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
