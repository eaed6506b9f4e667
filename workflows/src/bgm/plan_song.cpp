/*
 * Decides which song a plan uses and keeps the plan folder's brief.json and song.json in step with
 * the project record. Changing the song checks the plan, imports the audio as the project's staged
 * song, fits the brief's music settings to it, and then writes the folder before the record. Going
 * back to the original reads song.json and stages that song again without importing anything.
 * Where a staged song and the project's own song could both serve, the staged one is tried first.
 */
#include "zo_workflows/bgm/plan_song.hpp"

#include <optional>
#include <utility>

#include "bgm/import.hpp"
#include "bgm/read.hpp"
#include "zo_media/files.hpp"
#include "zo_workflows/bgm/songs.hpp"
#include "zo_workflows/plans.hpp"
#include "zo_workflows/project_update.hpp"

namespace zo_workflows::bgm {

namespace fs = std::filesystem;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::bgm::BgmAsset;
using zo_contracts::bgm::BriefBgm;
using zo_contracts::creative::PlanRecord;
using zo_contracts::creative::PlanStatus;

namespace {

ToolError plan_not_found() { return ToolError("plan_not_found", "方案不存在"); }
// Built in one place so that a new song and a return to the old one refuse with the same code and
// words.
ToolError plan_not_draft() { return ToolError("plan_not_draft", "只有待确认或已被取代的方案可以换歌"); }

// Lists the statuses that are allowed, so a status added later is refused until it is named here.
bool song_changeable(PlanStatus status) { return status == PlanStatus::draft || status == PlanStatus::superseded; }

// The pointer leads into project.plans: it is good only while that project lives and its plan list
// is not changed. Null means no plan has this id.
const PlanRecord* find_plan(const Project& project, std::string_view run_id) {
  for (const auto& plan : project.plans)
    if (plan.run_id == run_id) return &plan;
  return nullptr;
}

// The plan may take another song: it exists, is a draft or superseded, and plans with music.
Result<void> check_relinkable(const Project& project, std::string_view run_id) {
  // The order decides which error is seen: a missing plan first, then its status, then a brief
  // without music.
  const PlanRecord* plan = find_plan(project, run_id);
  if (!plan) return std::unexpected(plan_not_found());
  if (!song_changeable(plan->status)) return std::unexpected(plan_not_draft());
  if (!plan->brief.bgm) return std::unexpected(ToolError("no_bgm", "这个方案没有用背景音乐"));
  return {};
}

// The song saved with a plan ("song.json"), none when the plan has none.
Result<std::optional<BgmAsset>> saved_song(const zo_media::files::MediaFiles& files, std::string_view project_id,
                                           std::string_view run_id) {
  fs::path file = ZO_TRY(plans::plan_folder(files, project_id, run_id)) / "song.json";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and goes on to the
  // read instead of passing for a plan without a song.
  if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  return ZO_TRY(plans::read_song(files, project_id, ZO_TRY(files.reference(file))));
}

}  // namespace

Result<BriefBgm> check_brief_song(const zo_editor::project::Editor& store, const Project& project,
                                  const BriefBgm& requested, bool strict) {
  const BgmAsset* song = project_song(project);
  std::optional<zo_contracts::bgm::BeatAnalysis> analysis;
  if (song) {
    // The analysis is optional here: if the media files cannot be opened or the analysis cannot be
    // read, the settings are filled in with a null analysis rather than refused.
    if (auto files = zo_media::files::MediaFiles::open(store.root()))
      analysis = detail::read_analysis(*files, project.id, *song);
  }
  return zo_contracts::bgm::fill_brief_bgm(requested, song, analysis ? &*analysis : nullptr, strict);
}

Result<BriefBgm> brief_bgm(const zo_editor::project::Editor& store, const Project& project, const BriefBgm& requested) {
  return check_brief_song(store, project, requested, true);
}

Result<void> save_plan_song(const Project& project, const fs::path& folder,
                            const zo_contracts::creative::CreativeBrief& brief) {
  if (!brief.bgm) return {};
  // An empty id accepts whichever song is there. With "b" staged and "a" as the project's song, an
  // empty id saves "b", while "a" fails the first test and is found by the second.
  const std::string& wanted = brief.bgm->song_id;
  const BgmAsset* song = nullptr;
  if (project.staged_bgm && (wanted.empty() || wanted == project.staged_bgm->id)) {
    song = &*project.staged_bgm;
  } else if (project.bgm && (wanted.empty() || wanted == project.bgm->id)) {
    song = &*project.bgm;
  }
  // No match is not an error: song.json is just not written. If the folder holds none,
  // use_original_song later answers no_saved_song.
  if (!song) return {};
  return plans::write_song(folder / "song.json", *song);
}

Result<ImportedSong> relink_plan_song(const zo_editor::project::Editor& store, const SongTools& tools,
                                      std::string_view project_id, std::string_view run_id,
                                      zo_contracts::bgm::ImportBgmRequest request, const zo_observability::RunLog& log,
                                      const std::atomic<bool>* stop) {
  // Checked before the import, since fetching or converting audio can take long and would be
  // wasted on a plan that cannot change.
  ZO_TRY(check_relinkable(ZO_TRY(store.load(project_id)), run_id));

  // Staged whatever the request says; the plan is checked again in the same locked step.
  ImportedSong imported = ZO_TRY(detail::import_song(store, tools, project_id, request, true, log, stop,
                                                     [&](const Project& p) { return check_relinkable(p, run_id); }));
  const BgmAsset& song = imported.song;

  // Loaded again because the import has changed the record: the new song is now staged, and
  // check_brief_song must see it to fit the settings to it.
  Project reloaded = ZO_TRY(store.load(project_id));
  const PlanRecord* before = find_plan(reloaded, run_id);
  if (!before) return std::unexpected(plan_not_found());
  if (!before->brief.bgm) return std::unexpected(ToolError("no_bgm", "这个方案没有用背景音乐"));
  BriefBgm settings = ZO_TRY(check_brief_song(store, reloaded, *before->brief.bgm, false));

  // The plan folder's brief and song first, the project last: a failure of any write changes nothing.
  auto files = ZO_TRY(zo_media::files::MediaFiles::open(store.root()));
  fs::path folder = ZO_TRY(plans::plan_folder(files, project_id, run_id));
  zo_contracts::creative::CreativeBrief brief = before->brief;
  brief.bgm = settings;
  plans::FileRewrites rewrites;
  auto written = [&]() -> Result<void> {
    // Each keep comes before the write of the same file, because the old content is gone once the
    // file is replaced.
    ZO_TRY(rewrites.keep(folder / "brief.json"));
    ZO_TRY(plans::write_brief(folder / "brief.json", brief));
    ZO_TRY(rewrites.keep(folder / "song.json"));
    return plans::write_song(folder / "song.json", song);
  }();
  if (!written) {
    // The first write may have gone through before the second failed, so both kept files are put
    // back together.
    rewrites.undo();
    return std::unexpected(std::move(written).error());
  }
  // The store's one plan-song change checks the plan again under the lock.
  if (auto saved = store.set_plan_song(project_id, run_id, std::move(settings)); !saved) {
    rewrites.undo();
    return std::unexpected(std::move(saved).error());
  }
  return imported;
}

Result<Project> use_original_song(const zo_editor::project::Editor& store, std::string_view project_id,
                                  std::string_view run_id) {
  Project project = ZO_TRY(store.load(project_id));
  const PlanRecord* plan = find_plan(project, run_id);
  if (!plan) return std::unexpected(plan_not_found());
  if (!song_changeable(plan->status)) return std::unexpected(plan_not_draft());

  auto files = ZO_TRY(zo_media::files::MediaFiles::open(store.root()));
  std::optional<BgmAsset> saved = ZO_TRY(saved_song(files, project_id, run_id));
  if (!saved) return std::unexpected(ToolError("no_saved_song", "这个方案没有保存原来的歌，请选一首歌"));
  // A brief that names no song id accepts the saved song as it is; one that names an id must match
  // it.
  if (plan->brief.bgm && !plan->brief.bgm->song_id.empty() && plan->brief.bgm->song_id != saved->id)
    return std::unexpected(ToolError("no_saved_song", "保存的歌和方案用的不是同一首，请选一首歌"));

  // Whoever wrote the plan's copy, every file of the song is this project's own.
  fs::path audio = ZO_TRY(files.project_file(project_id, saved->file));
  // Only the check matters here, so the paths are dropped. Either reference may be absent, and one
  // that project_file refuses ends the call.
  for (const auto* other : {&saved->original_file, &saved->analysis})
    if (*other) ZO_TRY(files.project_file(project_id, **other));
  std::error_code ec;
  // status follows links and the error code keeps it from throwing, so a missing file also ends
  // here as song_file_missing.
  if (!fs::is_regular_file(fs::status(audio, ec)))
    return std::unexpected(ToolError("song_file_missing", "原来的歌的音频文件已经不在了，请选一首歌"));

  Project updated;
  ZO_TRY(update_project(store, project_id, [&](Project& p) -> Result<void> {
    p.staged_bgm = *saved;
    // Copied inside the update, so the caller gets the record as this change left it and not the
    // one loaded earlier.
    updated = p;
    return {};
  }));
  return updated;
}

}  // namespace zo_workflows::bgm
