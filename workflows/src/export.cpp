/*
 * Prepares a project for its two ways out, the video export and the handoff, and passes it on to
 * zo_editor. Both first swap the stored song for a freshly taken one in their own by-value copy of
 * the project, so the export must come after that step to see the new song.
 */
#include "zo_workflows/export.hpp"

#include <utility>

#include "zo_editor/export.hpp"
#include "zo_editor/handoff.hpp"
#include "zo_media/files.hpp"
#include "zo_workflows/bgm/songs.hpp"

namespace zo_workflows {

namespace {

// The song the timeline's music clip plays, taken fresh when the music tools are given.
zo_contracts::Result<void> fresh_music(const zo_editor::project::Editor& store, zo_contracts::Project& project,
                                       const zo_observability::RunLog& run, const std::atomic<bool>* stop,
                                       const bgm::SongTools* songs) {
  // Without song tools, a stored song or a music clip on the timeline, the project goes on as it
  // came.
  if (!songs || !project.bgm || !project.timeline.bgm) return {};
  project.bgm = ZO_TRY(bgm::fresh_song(store, *songs, project.id, *project.bgm, &run, stop));
  return {};
}

}  // namespace

zo_contracts::Result<zo_contracts::ExportRecord> export_video(
    const zo_editor::project::Editor& store, const zo_contracts::MediaBackend& backend, zo_contracts::Project project,
    const zo_observability::RunLog& run, const std::atomic<bool>* stop, const bgm::SongTools* songs) {
  ZO_TRY(fresh_music(store, project, run, stop, songs));
  const zo_media::files::LocalMediaLocator locator(stop);
  return zo_editor::export_::export_video(store, backend, locator, std::move(project), run);
}

zo_contracts::Result<zo_contracts::HandoffRecord> export_handoff(
    const zo_editor::project::Editor& store, const std::shared_ptr<zo_contracts::MediaBackend>& backend,
    zo_contracts::Project project, const zo_observability::RunLog& run, const bgm::SongTools* songs) {
  // The handoff takes no stop flag, so the song is fetched with none; a failure here ends it
  // before zo_editor is called.
  ZO_TRY(fresh_music(store, project, run, nullptr, songs));
  auto locator = std::make_shared<zo_media::files::LocalMediaLocator>();
  return zo_editor::handoff::export_handoff(store, backend, locator, project, run);
}

}  // namespace zo_workflows
