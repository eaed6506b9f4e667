#pragma once
// The songs of a project: the current song (`bgm`, played by the timeline's music clip) and the
// staged song (`staged_bgm`, kept for the next plan). The project's song is the staged one when
// there is one, else the current one.
//
// Each imported song has its folder "<artifacts>/<project>/bgm/<song id>" with "audio.wav"
// (48,000 Hz stereo 16-bit PCM behind a plain 44-byte header), the kept source and "beats.json".
// The tools and ffmpeg run outside the project lock; every change of the project record is one
// locked read-change-write at the end.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "zo_contracts/bgm/analysis.hpp"
#include "zo_contracts/bgm/requests.hpp"
#include "zo_contracts/bgm/song.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_workflows/bgm/song_tools.hpp"

namespace zo_workflows::bgm {

// The largest lyrics file read.
inline constexpr std::uintmax_t kLyricsMaxBytes = 1 << 20;
// The largest local audio file taken.
inline constexpr std::uintmax_t kAudioMaxBytes = std::uintmax_t{4} << 30;

// Lyrics from a text (used whole, untrimmed, when not blank) or else from a file (a regular file
// of at most 1 MiB, UTF-8); neither gives none. invalid_lyrics "无法读取歌词文件" with the reason as
// details for a file that cannot be read; the reader's refusals are passed on.
zo_contracts::Result<std::optional<zo_contracts::bgm::Lyrics>> load_lyrics(const std::optional<std::string>& text,
                                                                           const std::optional<std::string>& path);

// A song as an import recorded it, and why its cue analysis failed when it did (the song is then
// imported without one).
struct ImportedSong {
  zo_contracts::bgm::BgmAsset song;
  std::optional<zo_contracts::ToolError> analysis_error;
};

// The answer of a song import: the song's members, and "analysis_error" (code, message, details)
// when its cue analysis failed.
zo_contracts::Result<zo_contracts::json::Value> imported_song_value(const ImportedSong& imported);

// Imports a song from a share link (the fetcher) or a local audio file (ffmpeg), analyses its cues
// (a failed analysis is logged as "analyze_failed", kept as the answer's `analysis_error` and the
// song imported without) and records it:
// staged, or as the current song with a new music clip over its whole length (timeline version
// raised). The source is checked before the song's folder is made; a refused import removes the
// folder. A set `stop` kills the running tool and gives cancelled. A local file that changed
// while it was copied and converted, or was modified moments before, is converted again once
// settled or taken once it has stood still a while, or refused as source_writing
// (zo_media::read_unchanged).
zo_contracts::Result<ImportedSong> import_bgm(const zo_editor::project::Editor& store, const SongTools& tools,
                                              std::string_view project_id, zo_contracts::bgm::ImportBgmRequest request,
                                              const zo_observability::RunLog& log,
                                              const std::atomic<bool>* stop = nullptr);

// The song as its next user takes it. A song converted from a local file whose source, looked at
// once (bounded as every source look), is still a regular file but no longer the one its copy was
// made from (size, modification time, identity or change time) has its "audio.wav" made again
// from it, by the import's conversion with its wait for a file still being written; the new
// length and key are recorded on every song of the project with its id and given back. A source
// gone, or whose look gave no answer, leaves the kept copy in use; a song without a recorded
// source is given back as it is. A changed source that cannot be converted, or converts shorter
// than the song, is media_error "歌曲的源文件导入后已变化，无法重新转换" naming the song and the file
// ("changed since it was imported"), the kept copy left as it was; cancelled is passed on. `log`,
// when given, gets the conversion's "convert_audio" event.
zo_contracts::Result<zo_contracts::bgm::BgmAsset> fresh_song(const zo_editor::project::Editor& store,
                                                             const SongTools& tools, std::string_view project_id,
                                                             const zo_contracts::bgm::BgmAsset& song,
                                                             const zo_observability::RunLog* log,
                                                             const std::atomic<bool>* stop = nullptr);

// Analyses the project's song again (its copy first made fresh, fresh_song); the analysis goes to every song of the
// project with the same id (none when it was replaced meanwhile).
zo_contracts::Result<zo_contracts::bgm::BeatAnalysis> analyze_bgm(const zo_editor::project::Editor& store,
                                                                  const SongTools& tools, std::string_view project_id,
                                                                  const zo_observability::RunLog& log,
                                                                  const std::atomic<bool>* stop = nullptr);

// Sets (or, with neither text nor path, clears) the lyrics of the project's song.
zo_contracts::Result<zo_contracts::Project> set_lyrics(const zo_editor::project::Editor& store,
                                                       std::string_view project_id,
                                                       zo_contracts::bgm::LyricsRequest request);

// Removes the staged song, else the current song with the timeline's music (version raised);
// no_bgm "工程里没有背景音乐" when there is neither. The files stay.
zo_contracts::Result<zo_contracts::Project> remove_bgm(const zo_editor::project::Editor& store,
                                                       std::string_view project_id);

// The project's song: the staged one, else the current one, else none.
const zo_contracts::bgm::BgmAsset* project_song(const zo_contracts::Project& project);

}  // namespace zo_workflows::bgm
