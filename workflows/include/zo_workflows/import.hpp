#pragma once
// Media import: files and folders brought into a project as new assets with thumbnails, the
// project's "sources.json" rewritten and the capture cache extended.

#include <string_view>

#include "zo_contracts/media_backend.hpp"
#include "zo_contracts/requests.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_observability/run_log.hpp"

namespace zo_workflows {

// Expands the paths (folders walked in sorted order, Live Photos imported through their video, each
// file once), then registers every file as a new asset: capture probe, thumbnail
// "<artifacts>/<project>/thumbnails/<asset>.jpg", and one locked append to the project per asset.
// A file that fails becomes an entry of `failures` and the import goes on; a name that is not valid
// UTF-8 is such a failure (invalid_path), never an asset with a mangled name. Each file is announced
// by an "import" event at progress i / n.
//
// Ends with an error only when the project cannot be loaded, the data folders are invalid, an event
// cannot be written, or "sources.json" cannot be rewritten; assets added before that stay.
zo_contracts::Result<zo_contracts::ImportResult> import_media(const zo_editor::project::Editor& store,
                                                              const zo_contracts::MediaBackend& backend,
                                                              std::string_view project_id,
                                                              zo_contracts::ImportRequest request,
                                                              const zo_observability::RunLog& log);

}  // namespace zo_workflows
