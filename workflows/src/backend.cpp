#include "zo_workflows/backend.hpp"

#include <string>

#include "zo_media/capture_time.hpp"
#include "zo_workflows/creative/overview.hpp"

namespace zo_workflows::backend {

namespace {

ServiceSlot<UnderstandingStore>& understanding_slot() {
  static ServiceSlot<UnderstandingStore> slot;
  return slot;
}

}  // namespace

void use_understanding(std::shared_ptr<UnderstandingStore> store) { understanding_slot().put(std::move(store)); }

std::shared_ptr<UnderstandingStore> understanding() {
  if (auto installed = understanding_slot().get()) return installed;
  return std::make_shared<LocalUnderstanding>();
}

zo_contracts::Result<zo_contracts::overview::TripOverview> LocalUnderstanding::trip_overview(
    const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& backend,
    std::string_view project_id) const {
  return creative::trip_overview(store, backend, project_id);
}

zo_contracts::Result<UnderstandingPanel> LocalUnderstanding::panel(const zo_editor::project::Editor& store,
                                                                   std::string_view project_id,
                                                                   std::string_view asset_id) const {
  return understanding_panel(store, project_id, asset_id);
}

std::string wall_clock_text(std::int64_t seconds) {
  auto [date, time] = zo_media::wall_clock_parts(seconds);
  return date + " " + time;
}

}  // namespace zo_workflows::backend
