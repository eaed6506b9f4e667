// Whole projects: create, load, list, rename, remove from the list, reopen, delete, remove an asset.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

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
#include "zo_basics/file_watch.hpp"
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

// The folder's entry names, "." and ".." left out.
Result<std::vector<std::string>> folder_names(const fs::path& folder) {
  auto io_failed = [] { return std::unexpected(zo_contracts::io_error_errno()); };
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return io_failed();
  std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, &::closedir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return io_failed();
      return names;
    }
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

ToolError empty_name() { return ToolError("invalid_project", "项目名称不能为空"); }
ToolError project_missing() { return ToolError("not_found", "项目不存在"); }

}  // namespace

// The list's summaries by project folder name. Entries of folders no longer listed are dropped,
// and with them their watches.
struct Editor::SummaryCache {
  struct Entry {
    // Watched: nothing the entry was read from changed while the mark reads as unchanged. Else the
    // summary is kept for the record's key, once settled.
    std::optional<zo_basics::FileWatch::Mark> mark;
    zo_basics::FileKey key;
    bool removed = false;  // removed.json was there (watched entries)
    bool read = false;     // the record was looked at (a removed one is not, for the list)
    std::optional<ProjectSummary> summary;  // none: the folder holds no record
  };
  std::shared_ptr<zo_basics::FileWatch> watch = zo_basics::FileWatch::shared();
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;
  // The folder's entry names, while the folder reads as unchanged.
  std::optional<zo_basics::FileWatch::Mark> listing;
  fs::path listed;
  std::vector<std::string> names;
  // The last whole answer of each kind (without, with removed projects), while the listing and
  // every entry are watched and unchanged; `version` moves with every change of the entries.
  std::uint64_t version = 0;
  struct Answer {
    std::uint64_t version = 0;
    std::vector<ProjectSummary> projects;
  };
  std::optional<Answer> answers[2];

  // The kept answer, when it still holds.
  std::optional<std::vector<ProjectSummary>> answer(const zo_basics::FileWatch::Pass& pass, bool with_removed) {
    const auto& a = answers[with_removed];
    if (!a || a->version != version || !listing || !pass.unchanged(*listing)) return std::nullopt;
    for (const auto& [name, e] : entries)
      if (!e.mark || !pass.unchanged(*e.mark)) return std::nullopt;
    return a->projects;
  }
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
  SummaryCache* cache = summaries_.get();
  zo_basics::FileWatch* watch = cache ? cache->watch.get() : nullptr;
  std::optional<zo_basics::FileWatch::Pass> pass;
  if (watch) pass = watch->pass();

  std::vector<std::string> names;
  bool listed = false;
  // The entries' version this scan started from; none once another scan changed them meanwhile.
  std::optional<std::uint64_t> version;
  if (cache) {
    std::lock_guard lock(cache->mutex);
    version = cache->version;
    if (auto kept = cache->answer(*pass, with_removed)) {
      scan.projects = std::move(*kept);
      return scan;
    }
    if (cache->listing && cache->listed == folder && pass->unchanged(*cache->listing)) {
      names = cache->names;
      listed = true;
    }
  }
  if (!listed) {
    std::optional<zo_basics::FileWatch::Mark> listing;
    if (watch) listing = watch->mark({}, std::span<const fs::path>(&folder, 1));
    names = ZO_TRY(folder_names(folder));
    if (cache) {
      std::lock_guard lock(cache->mutex);
      if (cache->version != version) version.reset();
      if (version) version = cache->version + 1;
      ++cache->version;
      if (listing && listing->watched()) {
        cache->listing = std::move(listing);
        cache->listed = folder;
        cache->names = names;
      } else {
        cache->listing.reset();
      }
    }
  }

  struct Found {
    std::string name;
    std::optional<SummaryCache::Entry> entry;  // read afresh
    std::optional<ProjectSummary> summary;
  };
  std::vector<Found> found;
  found.reserve(names.size());
  // Kept entries whose files did not change.
  if (cache) {
    std::lock_guard lock(cache->mutex);
    for (const std::string& name : names) {
      auto hit = cache->entries.find(name);
      if (hit != cache->entries.end() && hit->second.mark &&
          (hit->second.read || (hit->second.removed && !with_removed)) && pass->unchanged(*hit->second.mark)) {
        if (hit->second.summary && (with_removed || !hit->second.removed))
          found.push_back({name, std::nullopt, hit->second.summary});
        continue;
      }
      found.push_back({name, std::nullopt, std::nullopt});
    }
  } else {
    for (const std::string& name : names) found.push_back({name, std::nullopt, std::nullopt});
  }

  // The others: looked at relative to the folder (links followed, as by path).
  const auto now = std::chrono::system_clock::now();
  int at = -1;
  std::unique_ptr<int, void (*)(int*)> closing(&at, [](int* fd) {
    if (*fd >= 0) ::close(*fd);
  });
  std::vector<Found> kept;
  kept.reserve(found.size());
  for (Found& f : found) {
    if (f.summary) {
      kept.push_back(std::move(f));
      continue;
    }
    if (at < 0) at = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return std::unexpected(zo_contracts::io_error_errno());
    SummaryCache::Entry entry;
    if (watch) {
      const fs::path files[] = {folder / f.name / "project.json", folder / f.name / "removed.json"};
      entry.mark = watch->mark(files);
      if (!entry.mark->watched()) entry.mark.reset();
    }
    struct stat st;
    entry.removed = ::fstatat(at, (f.name + "/removed.json").c_str(), &st, 0) == 0;
    const bool record = ::fstatat(at, (f.name + "/project.json").c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
    if (!entry.mark) {
      // Kept by the record's key.
      if (entry.removed && !with_removed) continue;
      if (!record) continue;
      entry.key = zo_basics::file_key(st);
      if (cache) {
        std::lock_guard lock(cache->mutex);
        auto hit = cache->entries.find(f.name);
        if (hit != cache->entries.end() && !hit->second.mark && hit->second.key == entry.key)
          f.summary = hit->second.summary;
      }
      if (f.summary) {
        kept.push_back(std::move(f));
        continue;
      }
    }
    if (record && (with_removed || !entry.removed)) {
      entry.read = true;
      // One damaged project must not hide all the others: it is left out and reported.
      auto project = read_json<Project>(folder / f.name / "project.json");
      if (!project) {
        std::fprintf(stderr, "project store: leaving out project folder %s: %s\n", f.name.c_str(),
                     project.error().to_string().c_str());
        scan.unreadable.push_back(f.name);
        continue;
      }
      entry.summary = ProjectSummary::of(*project);
    }
    if (entry.summary && (with_removed || !entry.removed)) f.summary = entry.summary;
    if (!record) entry.read = true;
    if (entry.mark || (entry.summary && zo_basics::settled(entry.key, now))) f.entry = std::move(entry);
    kept.push_back(std::move(f));
  }
  closing.reset();

  scan.projects.reserve(kept.size());
  for (Found& f : kept)
    if (f.summary) scan.projects.push_back(*f.summary);
  std::stable_sort(scan.projects.begin(), scan.projects.end(),
                   [](const ProjectSummary& a, const ProjectSummary& b) { return a.name < b.name; });
  if (cache) {
    std::lock_guard lock(cache->mutex);
    if (cache->version != version) version.reset();
    for (Found& f : kept)
      if (f.entry) {
        cache->entries.insert_or_assign(f.name, std::move(*f.entry));
        ++cache->version;
      }
    if (!listed) {
      std::set<std::string_view> seen(names.begin(), names.end());
      std::erase_if(cache->entries, [&](const auto& e) { return !seen.contains(e.first); });
    }
    // Kept whole only when every name has a watched entry and no other scan came between.
    bool whole = version && scan.unreadable.empty() && cache->listing && cache->names == names;
    for (std::size_t i = 0; whole && i < names.size(); ++i) {
      auto e = cache->entries.find(names[i]);
      whole = e != cache->entries.end() && e->second.mark;
    }
    if (whole)
      cache->answers[with_removed] = SummaryCache::Answer{cache->version, scan.projects};
    else
      cache->answers[with_removed].reset();
  }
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
