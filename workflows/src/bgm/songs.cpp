#include "zo_workflows/bgm/songs.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include "bgm/child.hpp"
#include "bgm/import.hpp"
#include "bgm/read.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/file_look.hpp"
#include "zo_basics/ids.hpp"
#include "zo_bgm/bgm_clip_ext.hpp"
#include "zo_bgm/lyrics_ext.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/text.hpp"
#include "zo_media/ffmpeg_input.hpp"
#include "zo_media/import_scan.hpp"
#include "zo_media/probe.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_workflows/plans.hpp"
#include "zo_workflows/project_update.hpp"

namespace zo_workflows::bgm {

namespace fs = std::filesystem;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::bgm::BgmAsset;
using zo_contracts::json::Value;

namespace {

ToolError no_bgm() { return ToolError("no_bgm", "工程里还没有背景音乐"); }
ToolError invalid_version() { return ToolError("invalid_version", "版本溢出"); }
ToolError invalid_source() { return ToolError("invalid_request", "请提供抖音链接或音频文件路径，二选一"); }

BgmAsset* song_of(Project& project) {
  if (project.staged_bgm) return &*project.staged_bgm;
  if (project.bgm) return &*project.bgm;
  return nullptr;
}

Result<void> raise_version(zo_contracts::Timeline& timeline) {
  if (timeline.version == std::numeric_limits<std::uint32_t>::max()) return std::unexpected(invalid_version());
  ++timeline.version;
  return {};
}

// Removes the song's folder unless the import went through.
class FolderGuard {
 public:
  explicit FolderGuard(fs::path folder) : folder_(std::move(folder)) {}
  ~FolderGuard() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  void keep() { folder_.clear(); }

 private:
  fs::path folder_;
};

struct Fetched {
  std::string title;
  std::optional<std::string> source_url;
  std::vector<std::string> topics;
  std::optional<fs::path> original;
  std::optional<zo_contracts::bgm::SongSourceKey> key;  // of a local file, as it was copied
};

// The key of a song's source from one look at it; none when the look gave no answer or found no
// regular file.
std::optional<zo_contracts::bgm::SongSourceKey> source_key(const fs::path& path) {
  auto answered = zo_media::files::look_source(path);
  if (!answered || !*answered || !S_ISREG((*answered)->st_mode)) return std::nullopt;
  const zo_contracts::analysis::SourceSignature signature = zo_media::files::signature_of(**answered);
  return zo_contracts::bgm::SongSourceKey{signature.size, signature.modified_ms, zo_media::files::mark_of(**answered)};
}

Result<Fetched> fetch_song(const SongTools& tools, std::string_view link, const fs::path& folder,
                           const zo_observability::RunLog& log, const std::atomic<bool>* stop) {
  Value details = zo_contracts::json::object_of({{"source", Value("douyin")}});
  ZO_TRY(log.event("fetch_audio", 0.05, std::move(details)));
  Value answer = ZO_TRY(tools.fetch_audio(link, folder, stop));

  Fetched f;
  if (const Value* original = answer.find("original"); original && original->is_string()) {
    fs::path name = fs::path(original->as_string()).filename();
    std::error_code ec;
    // Only a file the fetcher really left in the song's folder, never a link out of it.
    if (!name.empty() && name != "." && name != ".." && fs::is_regular_file(fs::symlink_status(folder / name, ec)))
      f.original = folder / name;
  }
  const Value* title = answer.find("title");
  f.title = title && title->is_string() ? title->as_string() : std::string("抖音音频");
  if (const Value* url = answer.find("shareUrl"); url && url->is_string() && zo_contracts::bgm::web_link(url->as_string()))
    f.source_url = url->as_string();
  if (const Value* topics = answer.find("topics"); topics && topics->is_array())
    for (const Value& t : topics->as_array())
      if (t.is_string()) f.topics.push_back(t.as_string());
  return f;
}

Result<Fetched> convert_song(const SongTools& tools, const std::string& source, const fs::path& folder,
                             const fs::path& audio, const fs::path& root, const zo_observability::RunLog* log,
                             const std::atomic<bool>* stop) {
  if (log) {
    Value details = zo_contracts::json::object_of({{"source", Value("file")}});
    ZO_TRY(log->event("convert_audio", 0.05, std::move(details)));
  }
  const fs::path path(source);
  // Looked at before it is read: a change during the copy moves it from what is recorded.
  std::optional<zo_contracts::bgm::SongSourceKey> key = source_key(path);
  // The file is judged by the descriptor it is copied from, and the child converts that copy: a
  // name swapped after the judgement reaches neither.
  auto opened = zo_basics::open_regular(path);
  if (!opened) return std::unexpected(ToolError("source_missing", "找不到音频文件").with_details(source));
  std::string ext = path_text(path.extension());
  if (!ext.empty()) ext.erase(0, 1);  // the dot
  fs::path kept = folder / (ext.empty() ? std::string("original") : "original." + zo_contracts::text::lower(ext));
  // A failed copy is the file error of the side that failed, never a missing source.
  ZO_TRY(detail::copy_capped(*opened, path, kept, kAudioMaxBytes, root));

  zo_basics::Command cmd(tools.ffmpeg());
  cmd.add("-hide_banner", "-nostdin", "-y", "-v", "error");
  ZO_TRY(zo_media::detail::add_input(cmd, kept));
  // No metadata and no encoder tag: the file is the plain 44-byte header and the samples, which
  // the duration is computed from.
  cmd.add("-vn", "-ar", "48000", "-ac", "2", "-c:a", "pcm_s16le", "-map_metadata", "-1", "-fflags", "+bitexact", "-f",
          "wav", ZO_TRY(zo_media::detail::ff_path(audio)));
  Captured run = ZO_TRY(run_watched(cmd, "ffmpeg", ToolWatch{stop, tools.time_limit()}));
  if (run.timed_out) return std::unexpected(ToolError("audio_unreadable", "音频转换超时，已停止"));
  // The WAV header is written last, and a failure of that write still exits 0.
  if (!run.status.success() || zo_media::names_write_error(run.stderr_bytes)) {
    // A playlist, manifest or list of other files: refused, never followed; named by the user's path.
    if (const std::string format = zo_media::detail::refused_format(run.stderr_bytes); !format.empty())
      return std::unexpected(ToolError("audio_unreadable", "这个文件读不出音频")
                                 .with_details(fmt::format("{}: read as {}, which is no media format", source, format)));
    return std::unexpected(zo_media::judged_failure(
        cmd, run.stderr_bytes, ToolError("audio_unreadable", "这个文件读不出音频").with_details(run.stderr_details()),
        run.status.signal));
  }

  Fetched f;
  f.title = path_text(path.stem());
  if (f.title.empty()) f.title = "音频";
  f.original = kept;
  f.key = std::move(key);
  return f;
}

// convert_song once the file has settled: a song file still being copied is converted again once
// it has, never taken short; one whose own format does not say its end is there (an MP3 short of
// the frames its header counts or without a count, a FLAC short of its samples, a WAV of its data
// or ending in zeros, ADTS) is watched standing still first.
Result<Fetched> convert_settled(const SongTools& tools, const std::string& source, const fs::path& folder,
                                const fs::path& audio, const fs::path& root, const zo_observability::RunLog* log,
                                const std::atomic<bool>* stop) {
  return zo_media::read_unchanged(
      fs::path(source), stop, [&] { return convert_song(tools, source, folder, audio, root, log, stop); },
      [&](const auto&) {
        // A file that cannot be read again now fails its next read.
        return zo_media::end_sign(fs::path(source)).value_or(zo_media::EndSign::none);
      });
}

}  // namespace

const BgmAsset* project_song(const Project& project) {
  if (project.staged_bgm) return &*project.staged_bgm;
  if (project.bgm) return &*project.bgm;
  return nullptr;
}

Result<std::optional<zo_contracts::bgm::Lyrics>> load_lyrics(const std::optional<std::string>& text,
                                                             const std::optional<std::string>& path) {
  std::string body;
  if (zo_contracts::bgm::is_given(text)) {
    body = *text;
  } else if (zo_contracts::bgm::is_given(path)) {
    auto unreadable = [](std::string_view why) {
      return ToolError("invalid_lyrics", "无法读取歌词文件").with_details(why);
    };
    const fs::path file = ZO_TRY(zo_basics::client_path(*path));
    // Kernel state (/proc/self/environ and the like) is no lyrics file: judged on the descriptor read.
    auto bytes = zo_basics::read_regular(file, kLyricsMaxBytes);
    if (!bytes) return std::unexpected(unreadable(plans::unreadable_text(bytes.error())));
    if (!zo_contracts::text::valid_utf8(*bytes)) return std::unexpected(unreadable("stream did not contain valid UTF-8"));
    body = std::move(*bytes);
  } else {
    return std::nullopt;
  }
  return ZO_TRY(zo_bgm::lyrics::parse(body));
}

namespace detail {

std::optional<zo_contracts::bgm::BeatAnalysis> read_analysis(const zo_media::files::MediaFiles& files,
                                                             std::string_view project_id, const BgmAsset& song) {
  if (!song.analysis) return std::nullopt;
  auto path = files.project_file(project_id, *song.analysis);
  if (!path) return std::nullopt;
  auto bytes = plans::read_record_file(*path);
  if (!bytes) return std::nullopt;
  auto analysis = zo_contracts::from_json<zo_contracts::bgm::BeatAnalysis>(*bytes);
  if (!analysis) return std::nullopt;
  sort_cues(*analysis);
  return std::move(*analysis);
}

Result<ImportedSong> import_song(const zo_editor::project::Editor& store, const SongTools& tools,
                                 std::string_view project_id, const zo_contracts::bgm::ImportBgmRequest& request,
                                 bool stage, const zo_observability::RunLog& log, const std::atomic<bool>* stop,
                                 const LockedCheck& check) {
  ZO_TRY(store.load_shared(project_id));
  std::optional<zo_contracts::bgm::Lyrics> lyrics = ZO_TRY(load_lyrics(request.lyrics, request.lyrics_path));
  auto files = ZO_TRY(zo_media::files::MediaFiles::open(store.root()));

  // Exactly one source, not blank; a link must be an http(s) address. Checked before anything is
  // made on disk.
  if (request.link.has_value() == request.path.has_value()) return std::unexpected(invalid_source());
  const std::string& source = request.link ? *request.link : *request.path;
  if (zo_contracts::text::is_blank(source)) return std::unexpected(invalid_source());
  // A share link is handed to the fetcher as one argument.
  if (request.link && !zo_contracts::bgm::web_link(*request.link))
    return std::unexpected(ToolError("invalid_request", "抖音链接必须是 http 或 https 地址"));
  if (request.path) ZO_TRY(zo_basics::client_path(*request.path));

  BgmAsset song;
  song.id = zo_basics::new_id();
  fs::path folder = ZO_TRY(files.artifact_dir(project_id, fs::path("bgm") / song.id));
  FolderGuard guard(folder);
  const fs::path audio = folder / "audio.wav";

  Fetched got = request.link ? ZO_TRY(fetch_song(tools, *request.link, folder, log, stop))
                             : ZO_TRY(convert_settled(tools, *request.path, folder, audio, files.root(), &log, stop));
  // A child wrote the sound (fetched or converted): it is on the disk before the song is recorded.
  ZO_TRY(zo_basics::make_durable(audio, {}, files.root()));
  song.source = request.link ? zo_contracts::bgm::BgmSource::douyin : zo_contracts::bgm::BgmSource::file;
  song.title = std::move(got.title);
  song.source_url = std::move(got.source_url);
  song.topics = std::move(got.topics);

  std::error_code ec;
  const std::uintmax_t size = fs::file_size(audio, ec);
  if (ec) return std::unexpected(zo_basics::file_io_error(audio, ec, files.root()));
  if (size < 44 + 192'000) return std::unexpected(ToolError("audio_unreadable", "音频太短（不足 1 秒）"));
  song.duration_us = zo_contracts::bgm::wav_duration_us(size);

  Value cue_details = zo_contracts::json::object_of({
      {"duration_us", Value(static_cast<std::uint64_t>(song.duration_us))}
  });
  ZO_TRY(log.event("analyze_cues", 0.7, std::move(cue_details)));
  const fs::path beats = folder / "beats.json";
  std::optional<ToolError> analysis_error;
  if (auto analysed = tools.analyze_cues(audio, beats, stop)) {
    song.analysis = ZO_TRY(files.artifact_reference(beats));
  } else if (analysed.error().code == "cancelled") {
    return std::unexpected(std::move(analysed).error());
  } else {
    Value failed = Value::object();
    failed.set("error", ZO_TRY(zo_contracts::to_json_value(analysed.error())));
    ZO_TRY(log.event("analyze_failed", 0.9, std::move(failed)));
    analysis_error = std::move(analysed).error();
  }

  song.file = ZO_TRY(files.artifact_reference(audio));
  if (got.original) song.original_file = ZO_TRY(files.artifact_reference(*got.original));
  song.lyrics = std::move(lyrics);
  if (request.path && got.key) {
    song.source_path = path_text(fs::absolute(fs::path(*request.path)));
    song.source_key = std::move(got.key);
  }

  ZO_TRY(update_project(store, project_id, [&](Project& project) -> Result<void> {
    if (check) ZO_TRY(check(project));
    if (stage) {
      project.staged_bgm = song;
      return {};
    }
    zo_contracts::bgm::BgmClip clip = ZO_TRY(zo_bgm::make_bgm_clip(song, 0, song.duration_us, 0.0));
    ZO_TRY(raise_version(project.timeline));
    project.timeline.bgm = std::move(clip);
    project.timeline.original_audio_muted = false;
    project.bgm = song;
    return {};
  }));
  guard.keep();
  return ImportedSong{std::move(song), std::move(analysis_error)};
}

}  // namespace detail

Result<Value> imported_song_value(const ImportedSong& imported) {
  Value out = ZO_TRY(zo_contracts::to_json_value(imported.song));
  if (imported.analysis_error) out.set("analysis_error", ZO_TRY(zo_contracts::to_json_value(*imported.analysis_error)));
  return out;
}

Result<ImportedSong> import_bgm(const zo_editor::project::Editor& store, const SongTools& tools,
                                std::string_view project_id, zo_contracts::bgm::ImportBgmRequest request,
                                const zo_observability::RunLog& log, const std::atomic<bool>* stop) {
  return detail::import_song(store, tools, project_id, request, request.stage, log, stop, nullptr);
}

Result<BgmAsset> fresh_song(const zo_editor::project::Editor& store, const SongTools& tools,
                            std::string_view project_id, const BgmAsset& song, const zo_observability::RunLog* log,
                            const std::atomic<bool>* stop) {
  if (!song.source_path || !song.source_key) return song;
  const std::optional<zo_contracts::bgm::SongSourceKey> now = source_key(fs::path(*song.source_path));
  // Gone, no longer a file, or no answer in time: the kept copy serves.
  if (!now || *now == *song.source_key) return song;

  auto files = ZO_TRY(zo_media::files::MediaFiles::open(store.root()));
  const fs::path audio = ZO_TRY(files.project_file(project_id, song.file));
  const fs::path folder = audio.parent_path();
  // A name of its own: two users making the copy again at once never write into one file.
  const fs::path remade = folder / ("audio." + zo_basics::new_id() + ".wav");
  auto changed = [&](std::string why) {
    return ToolError("media_error", "歌曲的源文件导入后已变化，无法重新转换")
        .with_details(fmt::format("song {} ({}): changed since it was imported; {}", song.id, *song.source_path, why));
  };
  auto got = convert_settled(tools, *song.source_path, folder, remade, files.root(), log, stop);
  if (!got) {
    std::error_code ec;
    fs::remove(remade, ec);
    if (got.error().code == "cancelled") return std::unexpected(std::move(got).error());
    return std::unexpected(changed(got.error().to_string()));
  }
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(remade, ec);
  if (ec) return std::unexpected(zo_basics::file_io_error(remade, ec, files.root()));
  BgmAsset fresh = song;
  fresh.duration_us = zo_contracts::bgm::wav_duration_us(size);
  if (fresh.duration_us < song.duration_us) {
    fs::remove(remade, ec);
    return std::unexpected(changed(
        fmt::format("it now converts to {} us, shorter than the song's {} us", fresh.duration_us, song.duration_us)));
  }
  if (auto durable = zo_basics::make_durable(remade, audio, files.root()); !durable) {
    fs::remove(remade, ec);
    return std::unexpected(std::move(durable).error());
  }
  fresh.source_key = got->key ? std::move(got->key) : now;

  ZO_TRY(update_project(store, project_id, [&](Project& p) -> Result<void> {
    for (auto* kept : {&p.staged_bgm, &p.bgm})
      if (*kept && (*kept)->id == song.id && (*kept)->file == song.file) {
        (*kept)->duration_us = fresh.duration_us;
        (*kept)->source_key = fresh.source_key;
      }
    return {};
  }));
  return fresh;
}

Result<zo_contracts::bgm::BeatAnalysis> analyze_bgm(const zo_editor::project::Editor& store, const SongTools& tools,
                                                    std::string_view project_id, const zo_observability::RunLog& log,
                                                    const std::atomic<bool>* stop) {
  Project project = ZO_TRY(store.load(project_id));
  const BgmAsset* chosen = project_song(project);
  if (!chosen) return std::unexpected(no_bgm());
  const BgmAsset song = ZO_TRY(fresh_song(store, tools, project_id, *chosen, &log, stop));

  auto files = ZO_TRY(zo_media::files::MediaFiles::open(store.root()));
  fs::path audio = ZO_TRY(files.project_file(project_id, song.file));
  fs::path beats = audio.parent_path() / "beats.json";

  Value details = zo_contracts::json::object_of({{"bgm", Value(song.id)}});
  ZO_TRY(log.event("analyze_cues", 0.2, std::move(details)));
  zo_contracts::bgm::BeatAnalysis analysis = ZO_TRY(tools.analyze_cues(audio, beats, stop));
  std::string reference = ZO_TRY(files.artifact_reference(beats));

  ZO_TRY(update_project(store, project_id, [&](Project& p) -> Result<void> {
    if (p.staged_bgm && p.staged_bgm->id == song.id) p.staged_bgm->analysis = reference;
    if (p.bgm && p.bgm->id == song.id) p.bgm->analysis = reference;
    return {};
  }));
  return analysis;
}

Result<Project> set_lyrics(const zo_editor::project::Editor& store, std::string_view project_id,
                           zo_contracts::bgm::LyricsRequest request) {
  std::optional<zo_contracts::bgm::Lyrics> lyrics = ZO_TRY(load_lyrics(request.text, request.path));
  Project saved;
  ZO_TRY(update_project(store, project_id, [&](Project& p) -> Result<void> {
    BgmAsset* song = song_of(p);
    if (!song) return std::unexpected(no_bgm());
    song->lyrics = std::move(lyrics);
    saved = p;
    return {};
  }));
  return saved;
}

Result<Project> remove_bgm(const zo_editor::project::Editor& store, std::string_view project_id) {
  Project saved;
  ZO_TRY(update_project(store, project_id, [&](Project& p) -> Result<void> {
    if (p.staged_bgm) {
      p.staged_bgm.reset();
    } else if (p.bgm) {
      ZO_TRY(raise_version(p.timeline));
      p.bgm.reset();
      p.timeline.bgm.reset();
      p.timeline.original_audio_muted = false;
    } else {
      return std::unexpected(ToolError("no_bgm", "工程里没有背景音乐"));
    }
    saved = p;
    return {};
  }));
  return saved;
}

}  // namespace zo_workflows::bgm
