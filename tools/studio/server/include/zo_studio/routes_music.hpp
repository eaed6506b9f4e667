#pragma once
// The music routes: a song imported into a project and analysed again as background runs, its
// lyrics set and the song removed directly. Both runs register a stop flag: a stop kills the
// music tool or ffmpeg that runs for them.

#include "zo_studio/app_state.hpp"
#include "zo_studio/http.hpp"

namespace zo_studio {

// POST /api/projects/{id}/bgm: ImportBgmRequest → the started `import_bgm` run (its result the
// imported BgmAsset).
void import_bgm(Request req, AppState state, Reply reply);
// DELETE /api/projects/{id}/bgm: the staged song removed, else the current one → the project.
void remove_bgm(Request req, AppState state, Reply reply);
// POST /api/projects/{id}/bgm/analysis → the started `analyze_bgm` run (its result the analysis).
void analyze_bgm(Request req, AppState state, Reply reply);
// PUT /api/projects/{id}/bgm/lyrics: LyricsRequest → the project.
void set_bgm_lyrics(Request req, AppState state, Reply reply);

}  // namespace zo_studio
