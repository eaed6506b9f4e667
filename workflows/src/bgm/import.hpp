#pragma once
// The song import with a check of the project made inside the lock, right before the song is
// recorded (a plan whose song is being changed is checked again there).

#include <atomic>
#include <functional>
#include <string_view>

#include "zo_contracts/bgm/requests.hpp"
#include "zo_contracts/bgm/song.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/files.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_workflows/bgm/song_tools.hpp"
#include "zo_workflows/bgm/songs.hpp"

namespace zo_workflows::bgm::detail {

using LockedCheck = std::function<zo_contracts::Result<void>(const zo_contracts::Project&)>;

// import_bgm, with `stage` deciding where the song goes and `check` run on the locked record
// before it is changed; a refusal of the check refuses the import.
zo_contracts::Result<ImportedSong> import_song(const zo_editor::project::Editor& store, const SongTools& tools,
                                               std::string_view project_id,
                                               const zo_contracts::bgm::ImportBgmRequest& request, bool stage,
                                               const zo_observability::RunLog& log, const std::atomic<bool>* stop,
                                               const LockedCheck& check);

// The song's analysis when it has one that can be read (inside the media artifacts, a BeatAnalysis),
// points sorted by time; none on any failure.
std::optional<zo_contracts::bgm::BeatAnalysis> read_analysis(const zo_media::files::MediaFiles& files,
                                                             std::string_view project_id,
                                                             const zo_contracts::bgm::BgmAsset& song);

}  // namespace zo_workflows::bgm::detail
