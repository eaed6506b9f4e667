#pragma once
// The export entry points of the studio: the rendered video and the hand-off for other editing
// software, both made by the project store's timeline export with source files found on the local
// disk. Blocking; every error of the export is passed on unchanged.

#include <atomic>
#include <memory>

#include "zo_contracts/export.hpp"
#include "zo_contracts/handoff.hpp"
#include "zo_contracts/media_backend.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_workflows/bgm/song_tools.hpp"

namespace zo_workflows {

// With the run's `stop`, the export's looks at its sources end with it too while one is held in the
// kernel (zo_media::files::LocalMediaLocator). With the music tools, the song the timeline plays is
// taken fresh first (bgm::fresh_song: its copy made again when its source changed since).
zo_contracts::Result<zo_contracts::ExportRecord> export_video(const zo_editor::project::Editor& store,
                                                              const zo_contracts::MediaBackend& backend,
                                                              zo_contracts::Project project,
                                                              const zo_observability::RunLog& run,
                                                              const std::atomic<bool>* stop = nullptr,
                                                              const bgm::SongTools* songs = nullptr);

zo_contracts::Result<zo_contracts::HandoffRecord> export_handoff(
    const zo_editor::project::Editor& store, const std::shared_ptr<zo_contracts::MediaBackend>& backend,
    zo_contracts::Project project, const zo_observability::RunLog& run, const bgm::SongTools* songs = nullptr);

}  // namespace zo_workflows
