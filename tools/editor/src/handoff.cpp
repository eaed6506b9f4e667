/*
 * Exports a project's timeline as a folder for other video editors, holding an XML sequence that
 * refers to the located source files and a set of clips already trimmed to the finished cut.
 * export_handoff runs the checks, locates the sources and picks the music file before any folder
 * is made. fill_folder then works from those results: it writes the XML half, renders the clips
 * and the music, and last writes the manifest and adds the record to the project. The first
 * failure ends the export, and export_handoff removes the folder before it returns that error.
 */
#include "zo_editor/handoff.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "trim_progress.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/text.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_editor/timeline.hpp"
#include "zo_editor/xmeml.hpp"
#include "zo_render/timing.hpp"

namespace zo_editor::handoff {
namespace {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::json::Value;

constexpr std::string_view kPremiereNote =
    "这个文件夹用于 Adobe Premiere Pro（也可用于 DaVinci Resolve）。\n\n"
    "1. 在 Premiere 中打开或新建一个项目，选择“文件 → 导入”，选中本文件夹里的 .xml 文件。\n"
    "2. 导入后得到一个序列：视频轨是剪好的各段（引用原片，可以前后延长），音频轨 1 是各段原声，音频轨 2 是背景音乐（含音量与淡入淡出）。\n"
    "3. XML 引用的是原片在这台电脑上的位置。原片移动、改名或换电脑后，需要在 Premiere 里重新链接媒体。\n"
    "4. Zorvane 对画幅不同的镜头用模糊背景填充，Premiere 里这些镜头显示为黑边。\n";
constexpr std::string_view kCapCutNote =
    "这个文件夹用于 CapCut（剪映）。CapCut 不能导入其他软件的时间线，所以这里给的是已经剪好的片段。\n\n"
    "1. 新建一个 CapCut 项目，在本文件夹里按文件名排序，全选 001、002…… 这些视频，一起拖到时间线上，顺序即成片顺序。\n"
    "2. 再把 bgm 文件拖到另一条音轨，从 0 秒开始。它已经按成片裁好，并带有音量和淡入淡出。\n"
    "3. 每段视频已按成片的画幅渲染（画幅不同的镜头带模糊背景），并保留原声。\n";
// Continues the numbering of kCapCutNote, which ends at item 3, so it has to be appended before
// any music addition. A change in the number of items there changes the number here.
constexpr std::string_view kMutedItem = "4. 这个工程关闭了视频原声：拖入后请在 CapCut 里把各段视频的原声关掉。\n";
// Used when the converted file is given and original_unfit is false. The note before it already
// ends in a newline, so the leading one here sets the text off by an empty line.
constexpr std::string_view kWavAddition =
    "\n这首背景音乐是在保留原始文件之前导入的，只能以 wav 格式给出；重新导入这首歌后再导出，即为原格式。\n";

constexpr std::string_view kWavFormatAddition =
    "\n这首背景音乐的原格式不能直接交给剪辑软件，只能以 wav 格式给出。\n";

constexpr std::string_view kNoteName = "使用说明.txt";

std::string path_text(const fs::path& p) { return zo_contracts::text::lossy_utf8(p.string()); }

// Replaces the target as a whole, which the Premiere note relies on: it is written a second time
// when the music goes out as wav.
Result<void> write_text(const project::Editor& store, const fs::path& target, std::string_view text) {
  return zo_basics::write_atomic(target, text, zo_basics::Sync::full, store.root());
}

// The error_code overload does not throw, and a path that cannot be queried counts as no regular
// file. Symbolic links are followed.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The music file chosen for one export, with what the notes have to say about it. original_unfit
// is set only together with as_wav and only selects which explanation is appended.
struct MusicSource {
  fs::path file;
  // Lower case, without the dot and not empty once music_file has run. It names both the Premiere
  // copy and the rendered CapCut file.
  std::string extension;
  bool as_wav = false;
  // Given as wav because the kept original's format cannot be written again.
  bool original_unfit = false;
};

MusicSource music_file(fs::path file, bool as_wav) {
  MusicSource m{std::move(file), {}, as_wav};
  // "Song.MP3" has the extension ".MP3", which becomes "mp3" here. Without an extension the offset
  // is 0, since substr(1) on an empty string would throw. A name that ends in a bare dot also
  // leaves nothing and takes the "wav" below.
  m.extension = zo_contracts::text::lower(path_text(m.file.extension()).substr(m.file.has_extension() ? 1 : 0));
  if (m.extension.empty()) m.extension = "wav";
  return m;
}

// The song's converted file.
Result<MusicSource> converted_music(const project::Editor& store, std::string_view project_id,
                                    const zo_contracts::bgm::BgmAsset& song) {
  fs::path file = ZO_TRY(store.project_file(project_id, song.file));
  if (!regular_file(file)) {
    return std::unexpected(ToolError("source_missing", "背景音乐文件不存在").with_details(path_text(file)));
  }
  // as_wav marks the converted file as such, whatever extension its name has.
  return music_file(std::move(file), true);
}

// The kept original when it is there and the backend can write its format again; else the
// converted file. An original in a format that cannot be written again (Vorbis, WMA, AC-3 …) goes
// as the converted file too, and only its refusal is left when that file is missing as well.
Result<MusicSource> music_source(const project::Editor& store, const zo_contracts::MediaBackend& backend,
                                 std::string_view project_id, const zo_contracts::bgm::BgmAsset& song) {
  if (song.original_file) {
    fs::path original = ZO_TRY(store.project_file(project_id, *song.original_file));
    // A recorded original that is no longer on disk falls through to the converted file below,
    // with original_unfit left false.
    if (regular_file(original)) {
      auto fit = backend.check_bgm_format(original);
      if (fit) return music_file(std::move(original), false);
      // Only a refused format leads to the converted file. Any other failure of the check ends the
      // export with that error.
      if (fit.error().code != "unsupported_audio") return std::unexpected(fit.error());
      auto wav = converted_music(store, project_id, song);
      if (!wav) return std::unexpected(fit.error());
      wav->original_unfit = true;
      // The converted file must pass the same check, because render_bgm later writes the music
      // under this file's extension, after the clips have been rendered.
      ZO_TRY(backend.check_bgm_format(wav->file));
      return wav;
    }
  }
  MusicSource wav = ZO_TRY(converted_music(store, project_id, song));
  ZO_TRY(backend.check_bgm_format(wav.file));
  return wav;
}

Value fields(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::object();
  for (const auto& [k, x] : members) v.set(k, x);
  return v;
}

// The two folders, the manifest and the project's record, in a hand-off folder just made. Each
// pre-cut clip's source is checked again once the clip is trimmed (zo_contracts::after_reading).
Result<zo_contracts::HandoffRecord> fill_folder(const project::Editor& store, const zo_contracts::MediaBackend& backend,
                                                const zo_contracts::MediaLocator& locator,
                                                const zo_contracts::Project& project, const LocatedSources& located,
                                                const std::optional<MusicSource>& music, const fs::path& folder,
                                                const zo_observability::RunLog& run) {
  const zo_contracts::Timeline& timeline = project.timeline;
  const zo_contracts::RenderProfile& profile = timeline.output;
  // Names both folders and the XML file, so the three stay recognisable as one export.
  const std::string base = safe_name(project.name, "Zorvane");
  const fs::path premiere = folder / (base + "_Premiere");
  const fs::path capcut = folder / (base + "_CapCut");
  for (const fs::path& dir : {premiere, capcut}) ZO_TRY(zo_basics::create_folders(dir, store.root()));

  const auto [num, den] = profile.frame_rate;
  using i128 = __int128;
  // Sequence length in microseconds, rounded to the nearest. 100 frames at 30000/1001 give
  // 100,100,000,000 / 30000 = 3,336,666.67; adding num / 2 = 15,000 before the division yields
  // 3,336,667. The product is formed in 128 bits because it can pass the 64-bit range long before
  // the quotient does. num must not be 0.
  const i128 length = (i128{sequence_frames(timeline)} * den * 1'000'000 + num / 2) / num;
  const std::int64_t length_us = length > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(length);

  ZO_TRY(run.event("premiere", 0.02, fields({{"clips", Value(timeline.clips.size())}})));
  std::optional<SequenceMusic> sequence_music;
  if (music) {
    // project.bgm and timeline.bgm can be dereferenced here because export_handoff picks music
    // only when both are set.
    const fs::path copy = premiere / fmt::format("{}.{}", safe_name(project.bgm->title, "bgm"), music->extension);
    // Whole under its name or not at all; a short write names the copy and a full disk its room.
    ZO_TRY(zo_basics::copy_atomic(music->file, copy, zo_basics::Sync::full, store.root()));
    // Refers to the copy beside the XML, not to the project's own file, so the copy has to be made
    // before build_xmeml runs.
    sequence_music = SequenceMusic{copy, *timeline.bgm};
  }
  const std::string xml = ZO_TRY(build_xmeml(project, located, sequence_music));
  const fs::path xml_path = premiere / (base + ".xml");
  ZO_TRY(write_text(store, xml_path, xml));
  ZO_TRY(write_text(store, premiere / kNoteName, kPremiereNote));

  const std::size_t n = timeline.clips.size();
  // Clip i moves the run from its "trim" event on, through its share of the frames, as it renders.
  TrimProgress progress(run.progress_sink(), timeline.clips, profile, 0.05, 0.9);
  for (std::size_t i = 0; i < n; ++i) {
    const zo_contracts::Clip& clip = timeline.clips[i];
    // A copy, because source_path is replaced for this export only and the project stays as it
    // was. The look-up cannot give null here: export_handoff has already resolved each clip's
    // asset.
    zo_contracts::MediaAsset asset = *project.find_asset(clip.asset_id);
    // Found for each clip, since export_handoff stops when a source cannot be located.
    const auto source = std::find_if(located.begin(), located.end(), [&](const auto& p) { return p.first == asset.id; });
    asset.source_path = path_text(source->second);
    ZO_TRY(run.event("trim", progress.start(i), fields({{"asset_id", Value(asset.id)}, {"clip_id", Value(clip.id)}})));
    const fs::path stem = fs::path(asset.name).stem();
    // The number comes from the clip's place on the timeline: the first clip of "beach.mov"
    // becomes "001_beach.mp4". It makes the names sort in playing order and keeps two clips of the
    // same asset apart.
    const fs::path target = capcut / fmt::format("{:03}_{}.mp4", i + 1, safe_name(path_text(stem), "clip"));
    ZO_TRY(zo_contracts::after_reading(locator, asset,
                                       [&] { return backend.trim(asset, clip, profile, target, progress.clip(i)); }));
  }

  std::string capcut_note(kCapCutNote);
  if (timeline.original_audio_muted) capcut_note += kMutedItem;
  if (music) {
    ZO_TRY(run.event("bgm", 0.97, fields({{"format", Value(music->extension)}})));
    // The length passed is that of the whole sequence, not of the music clip. The target keeps the
    // source's extension, which is why the format was checked before any rendering.
    ZO_TRY(backend.render_bgm(music->file, *timeline.bgm, length_us, capcut / fmt::format("bgm.{}", music->extension)));
    if (music->as_wav) {
      const std::string_view addition = music->original_unfit ? kWavFormatAddition : kWavAddition;
      capcut_note += addition;
      // Replaces the Premiere note written earlier, so that both folders carry the same
      // explanation.
      ZO_TRY(write_text(store, premiere / kNoteName, std::string(kPremiereNote) + std::string(addition)));
    }
  }
  // Written only now, once the muted item and the music addition are known.
  ZO_TRY(write_text(store, capcut / kNoteName, capcut_note));

  zo_contracts::HandoffRecord record;
  record.run_id = run.run_id();
  record.timeline_version = timeline.version;
  record.directory = ZO_TRY(store.relative(folder));
  record.premiere_dir = ZO_TRY(store.relative(premiere));
  record.xml_path = ZO_TRY(store.relative(xml_path));
  record.capcut_dir = ZO_TRY(store.relative(capcut));
  record.clip_count = n;
  record.has_bgm = music.has_value();
  record.bgm_as_wav = music && music->as_wav;
  ZO_TRY(store.write_json(folder / "manifest.json", record));
  // Comes last, so the project lists the hand-off only after its files and manifest are in place.
  // If this fails, the caller removes the folder again.
  ZO_TRY(add_handoff(store, project.id, record));
  return record;
}

}  // namespace

std::string safe_name(std::string_view text, std::string_view fallback) {
  std::u32string chars = zo_contracts::text::decode(zo_contracts::text::lossy_utf8(text));
  std::erase_if(chars, zo_contracts::text::reorders_text);  // as the by-name links drop them
  // Counts code points, not bytes: 60 Chinese characters usually take 180 bytes in UTF-8. Cutting
  // before the trim below means a space or dot left at the cut is removed too.
  if (chars.size() > 60) chars.resize(60);
  for (char32_t& c : chars) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    // The path separators must go, or a project name could add folder levels. The other characters
    // are not allowed in Windows file names.
    if (control || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) c = U'_';
  }
  const auto trimmed = [](char32_t c) { return c == U'.' || zo_contracts::text::is_white_space(c); };
  std::size_t b = 0, e = chars.size();
  while (b < e && trimmed(chars[b])) ++b;
  while (e > b && trimmed(chars[e - 1])) --e;
  if (b == e) return std::string(fallback);
  return zo_contracts::text::encode(std::u32string_view(chars).substr(b, e - b));
}

// Appends the record through update_project and returns the project as the callback left it. The
// copy is taken inside the callback because the project being changed is only at hand there. If
// the update fails, the error is returned and the copy is dropped.
Result<zo_contracts::Project> add_handoff(const project::Editor& store, std::string_view project_id,
                                          const zo_contracts::HandoffRecord& record) {
  zo_contracts::Project saved;
  ZO_TRY(project::update_project(store, project_id, [&](zo_contracts::Project& p) -> Result<void> {
    p.handoffs.push_back(record);
    saved = p;
    return {};
  }));
  return saved;
}

Result<zo_contracts::HandoffRecord> export_handoff(const project::Editor& store,
                                                   const std::shared_ptr<zo_contracts::MediaBackend>& backend,
                                                   const std::shared_ptr<zo_contracts::MediaLocator>& locator,
                                                   const zo_contracts::Project& project,
                                                   const zo_observability::RunLog& run) {
  const zo_contracts::Timeline& timeline = project.timeline;
  const zo_contracts::RenderProfile& profile = timeline.output;

  // Checks, before anything is created.
  ZO_TRY(timeline::validate(timeline, project.assets));
  // A timeline without a song is checked as well, with a null pointer standing for the absent
  // song.
  ZO_TRY(timeline::validate_bgm(timeline, project.bgm ? &*project.bgm : nullptr));
  if (timeline.clips.empty()) return std::unexpected(ToolError("empty_timeline", "请先在时间线加入镜头"));
  // Called only for its error: a frame rate it refuses must stop the export here, before anything
  // is written. The clip_frames calls below serve the same purpose for each clip.
  ZO_TRY(sequence_rate(profile.frame_rate));
  for (const zo_contracts::Clip& clip : timeline.clips) ZO_TRY(zo_render::timing::clip_frames(clip, profile));

  LocatedSources located;
  std::vector<std::string> missing;
  for (const zo_contracts::Clip& clip : timeline.clips) {
    const zo_contracts::MediaAsset* asset = project.find_asset(clip.asset_id);
    if (!asset) return std::unexpected(ToolError("asset_not_found", "素材不存在"));
    const auto seen = [&](const auto& p) { return p.first == asset->id; };
    // Several clips can share an asset; once located, its source is not looked up again, so
    // located holds one entry per asset id.
    if (std::find_if(located.begin(), located.end(), seen) != located.end()) continue;
    auto path = locator->locate(*asset);
    if (path) {
      located.emplace_back(asset->id, *path);
    } else if (path.error().code == "source_missing") {
      // Collected instead of returned at once, so that a single error can name the missing sources
      // together, joined as "a.mov、b.mov".
      missing.push_back(asset->name);
    } else {
      return std::unexpected(std::move(path).error());  // a source changed since its import, named
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (const std::string& n : missing) names += (names.empty() ? "" : "、") + n;
    return std::unexpected(ToolError("source_missing", "有原片找不到，Premiere 的 XML 需要指向原片").with_details(names));
  }

  // The music must be there and keep its format before any clip is rendered.
  std::optional<MusicSource> music;
  if (timeline.bgm && project.bgm) {
    music = ZO_TRY(music_source(store, *backend, project.id, *project.bgm));
  }

  // The folders; the run id names one, so it must be a plain id first.
  ZO_TRY(zo_basics::check_plain_id(run.run_id()));
  // The folder belongs to this run id, which is what lets the clean-up below remove it whole
  // without touching other hand-offs.
  const fs::path folder = ZO_TRY(store.artifact_dir(project.id, fs::path("handoff") / run.run_id()));
  // A hand-off that does not finish leaves nothing behind.
  auto result = fill_folder(store, *backend, *locator, project, located, music, folder, run);
  // The result of the removal is dropped on purpose: the caller needs the error that stopped the
  // export.
  if (!result) (void)project::remove_path(folder);
  return result;
}

}  // namespace zo_editor::handoff
