#pragma once
// The song of a plan: its music settings in the plan's brief, completed from the project's song,
// and the copy of the song record kept as "song.json" in the plan's folder
// "<artifacts>/<project>/plans/<run id>". A plan's song changes only while it is a draft or
// superseded.

#include <atomic>
#include <filesystem>
#include <string_view>

#include "zo_contracts/bgm/brief.hpp"
#include "zo_contracts/bgm/requests.hpp"
#include "zo_contracts/bgm/song.hpp"
#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_workflows/bgm/song_tools.hpp"
#include "zo_workflows/bgm/songs.hpp"

namespace zo_workflows::bgm {

// The requested music settings completed from the project's song and its analysis (an analysis
// that cannot be read counts as none): song id, title, topics, lyrics, bpm, brightness, energy
// and, when planning on cues, the cues of the range. `strict` (a new plan) also refuses an end
// past the song and cue planning without cues.
zo_contracts::Result<zo_contracts::bgm::BriefBgm> check_brief_song(const zo_editor::project::Editor& store,
                                                                   const zo_contracts::Project& project,
                                                                   const zo_contracts::bgm::BriefBgm& requested,
                                                                   bool strict);

// check_brief_song, strict: what a plan request plans with.
zo_contracts::Result<zo_contracts::bgm::BriefBgm> brief_bgm(const zo_editor::project::Editor& store,
                                                            const zo_contracts::Project& project,
                                                            const zo_contracts::bgm::BriefBgm& requested);

// Keeps the song a new plan was made with as "song.json" in `plan_folder`: the staged song, else
// the current one, whichever the settings' `song_id` (empty: any) names. Nothing without music
// settings or a matching song.
zo_contracts::Result<void> save_plan_song(const zo_contracts::Project& project, const std::filesystem::path& plan_folder,
                                          const zo_contracts::creative::CreativeBrief& brief);

// Imports a new song as the staged song for a draft or superseded plan that has music, then
// completes the plan's music settings from it (not strict) and rewrites the plan's "brief.json"
// and "song.json". The plan is checked again under the lock before the song is staged. A failed cue
// analysis is the answer's `analysis_error`, as for import_bgm.
zo_contracts::Result<ImportedSong> relink_plan_song(const zo_editor::project::Editor& store, const SongTools& tools,
                                                    std::string_view project_id, std::string_view run_id,
                                                    zo_contracts::bgm::ImportBgmRequest request,
                                                    const zo_observability::RunLog& log,
                                                    const std::atomic<bool>* stop = nullptr);

// Brings the song a plan was made with back as the project's staged song; the timeline stays.
zo_contracts::Result<zo_contracts::Project> use_original_song(const zo_editor::project::Editor& store,
                                                              std::string_view project_id, std::string_view run_id);

}  // namespace zo_workflows::bgm
