/*
 * Builds a project's trip overview from its asset catalog and the capture times of all its assets,
 * reading the project without changing it.
 */
#include "zo_workflows/creative/overview.hpp"

#include <string>

#include "zo_media/files.hpp"
#include "zo_search/catalog.hpp"
#include "zo_search/overview.hpp"

namespace zo_workflows::creative {

zo_contracts::Result<zo_contracts::overview::TripOverview> trip_overview(const zo_editor::project::Editor& store,
                                                                        const zo_media::FfmpegBackend& backend,
                                                                        std::string_view project_id) {
  // The record must stay alive for the whole function, because project is only a reference into
  // it.
  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  auto files = ZO_TRY(zo_media::files::MediaFiles::open(store.root()));
  auto catalog = zo_search::catalog::build_catalog(project, files);
  // Capture probes run on the backend's workers; the entries come back keyed by asset id.
  auto captures = ZO_TRY(backend.captures(files, project.id, project.assets));
  // The catalog and the captures are joined by asset id, so the order in which probes finish does
  // not matter.
  return zo_search::overview::build_overview(catalog, zo_search::overview::capture_times(captures));
}

}  // namespace zo_workflows::creative
