#pragma once
// Media import: files and folders brought into a project as new assets with thumbnails, the
// project's "sources.json" rewritten and the capture cache extended.

#include <atomic>
#include <string_view>

#include "zo_contracts/media_backend.hpp"
#include "zo_contracts/requests.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_observability/run_log.hpp"

namespace zo_workflows {

// Expands the paths (folders walked in sorted order, never into the store's data root, Live Photos
// imported through their video, each file once), then registers every file as a new asset: capture
// probe, thumbnail "<artifacts>/<project>/thumbnails/<asset>.jpg", and one locked append to the
// project per asset. A file that fails becomes an entry of `failures` and the import goes on; a
// name that is not valid UTF-8 is such a failure (invalid_path), never an asset with a mangled
// name. A Live Photo whose video fails is imported as its still alone, after the video's failure;
// imported again once its video reads, the pair takes the place of that still (the person groups
// dropped, as when an asset is removed), or fails already_imported when the timeline shows the
// still.
// A file that changed while it was read, or that stayed the same across the reads but was
// modified moments before them or holds less than its header states, is read again once settled
// or taken once it has stood still a while (zo_media::read_unchanged), or fails as source_writing.
// A file that meets a
// resource the process lacks for a moment (descriptors held by other work) is tried again after
// short waits (retry_while_short) and then fails as resource_exhausted naming what it was opening;
// the next files still wait, as descriptors come and go, until three files in a row have waited in
// vain: then the shortage is taken as lasting and the next files are tried once each until one
// comes in. Each file is announced by an "import" event at progress i / n; the run records itself
// through a shortage (zo_observability::RunLog), so that a shortage fails files, not the import.
//
// Ends with an error only when the project cannot be loaded, the data folders are invalid, the
// folders hold more entries than the scan's bound (too_many_files), an event cannot be written, or
// "sources.json" cannot be rewritten (both after the same waits for descriptors); assets added
// before that stay.
//
// `stop`, when given, is looked at while the folders are walked and before each file: once set, the
// import ends with cancelled "已停止". The assets added until then stay, with their sources and
// capture entries written.
zo_contracts::Result<zo_contracts::ImportResult> import_media(const zo_editor::project::Editor& store,
                                                              const zo_contracts::MediaBackend& backend,
                                                              std::string_view project_id,
                                                              zo_contracts::ImportRequest request,
                                                              const zo_observability::RunLog& log,
                                                              const std::atomic<bool>* stop = nullptr);

}  // namespace zo_workflows
