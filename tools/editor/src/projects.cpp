// Whole projects: create, load, list, rename, remove from the list, reopen, delete, remove an asset.

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <map>
#include <mutex>
#include <set>

#include "zo_basics/clock.hpp"
#include "zo_basics/ids.hpp"
#include "zo_basics/render_profile_ext.hpp"
#include "zo_contracts/text.hpp"
#include "zo_editor/project.hpp"
#include "zo_editor/timeline.hpp"

namespace zo_editor::project {
namespace fs = std::filesystem;
using zo_contracts::CreateProject;
using zo_contracts::Project;
using zo_contracts::ProjectSummary;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

struct RemovedRecord {
  std::uint64_t removed_ms = 0;
};
ZO_RECORD(RemovedRecord, ZO_F(removed_ms))
ZO_RECORD_DEFINE(RemovedRecord)

bool is_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ToolError empty_name() { return ToolError("invalid_project", "项目名称不能为空"); }
ToolError project_missing() { return ToolError("not_found", "项目不存在"); }

// What a stat tells of a record file: the same values mean the same bytes, since every record is
// replaced whole (a new inode) and a change in place moves the change time.
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};

std::int64_t ns_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

FileKey key_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

// Whether a summary read now may be kept for this key: both times lie two seconds or more in the
// past, so no later write can carry the same times (a file's times have a clock tick's grain).
bool settled(const FileKey& key) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  constexpr std::int64_t kSettle = 2'000'000'000;
  return ns_of(now) - key.mtime_ns >= kSettle && ns_of(now) - key.ctime_ns >= kSettle;
}

}  // namespace

// The list's summaries by project folder name. Entries of folders no longer listed are dropped.
struct Editor::SummaryCache {
  struct Entry {
    FileKey key;
    ProjectSummary summary;
  };
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;
};

std::shared_ptr<Editor::SummaryCache> Editor::make_summary_cache() { return std::make_shared<SummaryCache>(); }

Result<Project> Editor::create(CreateProject request) const {
  ZO_TRY(zo_basics::validate(request.output));
  std::string name(zo_contracts::text::trim_white_space(request.name));
  if (name.empty()) return std::unexpected(empty_name());

  Project project;
  project.id = zo_basics::new_id();
  project.name = std::move(name);
  project.timeline.project_id = project.id;
  project.timeline.version = 0;
  project.timeline.output = request.output;

  fs::path path = ZO_TRY(task_path(project.id));
  ZO_TRY(write_json(path, project));
  refresh_links();
  return project;
}

Result<Project> Editor::load(std::string_view id) const {
  fs::path path = ZO_TRY(task_path(id));
  return read_json<Project>(path);
}

Result<Editor::Scan> Editor::scan_projects(bool with_removed) const {
  fs::path folder = ZO_TRY(inside_root(tasks_));
  Scan scan;
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    if (ec) return std::unexpected(zo_contracts::io_error(ec));
    return scan;
  }
  auto io_failed = [] { return std::unexpected(zo_contracts::io_error(std::error_code(errno, std::system_category()))); };
  // The folder's entries, each looked at relative to the folder (links followed, as by path).
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return io_failed();
  std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, &::closedir);
  const int at = ::dirfd(dir);
  struct Found {
    std::string name;
    FileKey key;
    std::optional<ProjectSummary> summary;
  };
  std::vector<Found> found;
  std::set<std::string, std::less<>> seen;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return io_failed();
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    seen.emplace(name);
    std::string inner(name);
    struct stat st;
    if (!with_removed && ::fstatat(at, (inner + "/removed.json").c_str(), &st, 0) == 0) continue;
    if (::fstatat(at, (inner + "/project.json").c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({std::move(inner), key_of(st), std::nullopt});
  }
  closing.reset();

  // The same file as one read (and checked to lie inside the root) before: its summary.
  if (summaries_) {
    std::lock_guard lock(summaries_->mutex);
    for (auto& f : found) {
      auto hit = summaries_->entries.find(f.name);
      if (hit != summaries_->entries.end() && hit->second.key == f.key) f.summary = hit->second.summary;
    }
  }
  std::vector<std::pair<std::string, SummaryCache::Entry>> fresh;
  for (auto& f : found) {
    if (f.summary) continue;
    // One damaged project must not hide all the others: it is left out and reported.
    auto project = read_json<Project>(folder / f.name / "project.json");
    if (!project) {
      std::fprintf(stderr, "project store: leaving out project folder %s: %s\n", f.name.c_str(),
                   project.error().to_string().c_str());
      scan.unreadable.push_back(f.name);
      continue;
    }
    f.summary = ProjectSummary::of(*project);
    if (settled(f.key)) fresh.emplace_back(f.name, SummaryCache::Entry{f.key, *f.summary});
  }
  if (summaries_) {
    std::lock_guard lock(summaries_->mutex);
    for (auto& [name, entry] : fresh) summaries_->entries.insert_or_assign(std::move(name), std::move(entry));
    std::erase_if(summaries_->entries, [&](const auto& e) { return !seen.contains(e.first); });
  }
  scan.projects.reserve(found.size());
  for (auto& f : found)
    if (f.summary) scan.projects.push_back(std::move(*f.summary));
  std::stable_sort(scan.projects.begin(), scan.projects.end(),
                   [](const ProjectSummary& a, const ProjectSummary& b) { return a.name < b.name; });
  return scan;
}

Result<std::vector<ProjectSummary>> Editor::list() const {
  Scan scan = ZO_TRY(scan_projects(false));
  return std::move(scan.projects);
}

Result<std::vector<ProjectSummary>> Editor::list_all() const {
  Scan scan = ZO_TRY(scan_projects(true));
  return std::move(scan.projects);
}

Result<Project> Editor::rename(std::string_view id, std::string_view name) const {
  std::string trimmed(zo_contracts::text::trim_white_space(name));
  if (trimmed.empty()) return std::unexpected(empty_name());
  Project project;
  {
    auto lock = write_lock();
    fs::path path = ZO_TRY(task_path(id));
    project = ZO_TRY(read_json<Project>(path));
    project.name = std::move(trimmed);
    path = ZO_TRY(task_path(id));
    ZO_TRY(write_json(path, project));
  }
  refresh_links();
  return project;
}

Result<void> Editor::write_removed(const fs::path& project_json) const {
  return write_json(project_json.parent_path() / "removed.json", RemovedRecord{zo_basics::now_ms()});
}

Result<void> Editor::remove_from_list(std::string_view id) const {
  fs::path path = ZO_TRY(task_path(id));
  if (!is_file(path)) return std::unexpected(project_missing());
  ZO_TRY(write_removed(path));
  refresh_links();
  return {};
}

Result<Project> Editor::reopen(const fs::path& chosen) const {
  std::error_code ec;
  fs::path start = fs::canonical(chosen, ec);
  if (ec)
    return std::unexpected(ToolError("not_found", "找不到所选文件夹").with_details(zo_contracts::io_error_text(ec)));

  auto resolve = [](fs::path p) {
    std::error_code e;
    fs::path c = fs::canonical(p, e);
    return e ? p : c;
  };
  fs::path tasks = resolve(ZO_TRY(inside_root(tasks_)));
  fs::path artifacts = resolve(ZO_TRY(inside_root(artifacts_)));

  for (fs::path p = start; p.has_relative_path(); p = p.parent_path()) {
    fs::path parent = p.parent_path();
    if (!(zo_basics::path_starts_with(parent, tasks) && zo_basics::path_starts_with(tasks, parent)) &&
        !(zo_basics::path_starts_with(parent, artifacts) && zo_basics::path_starts_with(artifacts, parent)))
      continue;
    std::string name = p.filename().string();
    if (!zo_contracts::json::valid_utf8(name)) continue;
    auto path = task_path(name);
    if (path && is_file(*path)) {
      ZO_TRY(remove_path(path->parent_path() / "removed.json"));
      refresh_links();
      return load(name);
    }
    break;
  }
  return std::unexpected(ToolError("not_a_project", "所选文件夹不是本机的工程文件夹")
                             .with_details("请在 data/artifacts/by-name 里选择以工程名命名的文件夹"));
}

Result<void> Editor::delete_permanently(std::string_view id) const {
  fs::path path = ZO_TRY(task_path(id));
  if (!is_file(path)) return std::unexpected(project_missing());

  if (runs_) {
    fs::path runs = ZO_TRY(inside_root(*runs_));
    if (is_dir(runs)) {
      // A listing that fails part-way cannot step over the entry it failed on, so the folder is
      // listed afresh and the scan goes on past what it already saw; a few attempts, then it ends.
      constexpr int kListingAttempts = 3;
      std::set<fs::path> seen;
      for (int attempt = 0; attempt < kListingAttempts; ++attempt) {
        std::error_code ec;
        fs::directory_iterator it(runs, ec);
        if (ec) {
          if (attempt == 0) return std::unexpected(zo_contracts::io_error(ec));
          break;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
          if (!seen.insert(it->path().filename()).second) continue;
          auto bytes = zo_basics::read_file(it->path() / "run.json");
          if (!bytes) continue;
          auto value = zo_contracts::json::parse_value(*bytes);
          if (!value || !value->is_object()) continue;
          const auto* task = value->find("task_id");
          if (task && task->is_string() && task->as_string() == id) ZO_TRY(remove_path(it->path()));
        }
        if (!ec) break;
      }
    }
  }

  ZO_TRY(remove_path(ZO_TRY(inside_root(artifacts_ + "/" + std::string(id)))));
  if (inbox_) ZO_TRY(remove_path(ZO_TRY(inside_root(*inbox_ + "/" + std::string(id)))));

  {
    auto lock = write_lock();
    fs::path folder = path.parent_path();
    if (folder.empty()) return std::unexpected(ToolError("invalid_path", "缺少父目录"));
    ZO_TRY(remove_path(folder));
  }
  refresh_links();
  return {};
}

Result<Project> Editor::remove_asset(std::string_view id, std::string_view asset_id, std::uint32_t seen_version) const {
  auto lock = write_lock();
  fs::path path = ZO_TRY(task_path(id));
  Project project = ZO_TRY(read_json<Project>(path));
  if (seen_version != project.timeline.version)
    return std::unexpected(ToolError("version_conflict", "时间线已更新，请重新加载后再编辑"));
  auto& assets = project.assets;
  if (std::none_of(assets.begin(), assets.end(), [&](const auto& a) { return a.id == asset_id; }))
    return std::unexpected(ToolError("asset_not_found", "素材不存在"));
  std::erase_if(assets, [&](const auto& a) { return a.id == asset_id; });
  std::erase_if(project.timeline.clips, [&](const auto& c) { return c.asset_id == asset_id; });
  ZO_TRY(timeline::reflow(project.timeline));
  if (project.timeline.version == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(ToolError("invalid_version", "版本溢出"));
  project.timeline.version += 1;
  project.person_groups.reset();
  path = ZO_TRY(task_path(id));
  ZO_TRY(write_json(path, project));
  return project;
}

}  // namespace zo_editor::project
