// Saving an edited timeline and restoring an earlier one, each one read-change-write under the
// write lock, with the optimistic version check.

#include <sys/stat.h>

#include "zo_basics/data_path.hpp"
#include "zo_editor/project.hpp"
#include "zo_editor/timeline.hpp"

namespace zo_editor::project {
namespace fs = std::filesystem;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::Timeline;
using zo_contracts::ToolError;
using zo_contracts::bgm::BgmAsset;

namespace {

ToolError foreign_song() { return ToolError("invalid_bgm", "这首音乐不是本工程导入过的，无法恢复"); }

// Song ids name a folder; "_" is not among the characters a song id may hold.
bool is_song_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_plain_name(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

// The checks every change of the timeline shares, in their order.
Result<void> check_request(std::string_view id, const Project& project, const Timeline& timeline) {
  if (timeline.project_id != id) return std::unexpected(ToolError("invalid_timeline", "时间线属于其他项目"));
  if (timeline.version != project.timeline.version)
    return std::unexpected(ToolError("version_conflict", "时间线已更新，请重新加载后再编辑"));
  return {};
}

}  // namespace

Result<Project> Editor::save_timeline(std::string_view id, Timeline timeline) const {
  auto lock = write_lock();
  Project project = ZO_TRY(load(id));
  ZO_TRY(check_request(id, project, timeline));
  ZO_TRY(timeline::validate(timeline, project.assets));
  ZO_TRY(timeline::validate_bgm(timeline, project.bgm ? &*project.bgm : nullptr));
  timeline.version = ZO_TRY(timeline::next_version(project.timeline.version));
  project.timeline = std::move(timeline);
  const fs::path path = ZO_TRY(task_path(id));
  ZO_TRY(write_json(path, project));
  return project;
}

// A song that is not the project's current one must be one this project imported: its files lie
// in its own folder "<artifacts>/<project id>/bgm/<song id>/", and its audio is there. Every path
// the song carries is checked, since later steps open them all.
Result<void> Editor::check_song_folder(std::string_view id, const BgmAsset& song) const {
  if (!is_song_id(song.id)) return std::unexpected(foreign_song());
  const fs::path folder = fs::path(artifacts_) / std::string(id) / "bgm" / song.id;
  if (fs::path(song.file) != folder / "audio.wav") return std::unexpected(foreign_song());
  // Named in the folder, and lying there too: no link out of it into another project.
  fs::path audio = ZO_TRY(inside_root(song.file));
  if (!zo_basics::project_file(root_, artifacts_, id, song.file)) return std::unexpected(foreign_song());
  struct stat st;
  if (::stat(audio.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(foreign_song());
  for (const auto* other : {&song.original_file, &song.analysis}) {
    if (!*other) continue;
    fs::path p(**other);
    if (p.parent_path() != folder || !is_plain_name(p.filename())) return std::unexpected(foreign_song());
    ZO_TRY(inside_root(**other));
    if (!zo_basics::project_file(root_, artifacts_, id, **other)) return std::unexpected(foreign_song());
  }
  return {};
}

Result<Project> Editor::restore_timeline(std::string_view id, Timeline timeline, std::optional<BgmAsset> song) const {
  auto lock = write_lock();
  Project project = ZO_TRY(load(id));
  ZO_TRY(check_request(id, project, timeline));
  if (song && (!project.bgm || !(*project.bgm == *song))) ZO_TRY(check_song_folder(id, *song));
  ZO_TRY(timeline::validate(timeline, project.assets));
  ZO_TRY(timeline::validate_bgm(timeline, song ? &*song : nullptr));
  timeline.version = ZO_TRY(timeline::next_version(project.timeline.version));
  project.timeline = std::move(timeline);
  project.bgm = std::move(song);
  const fs::path path = ZO_TRY(task_path(id));
  ZO_TRY(write_json(path, project));
  return project;
}

}  // namespace zo_editor::project
