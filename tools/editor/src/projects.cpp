// Whole projects: create, load, list, rename, remove from the list, reopen, delete, remove an asset.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "zo_basics/clock.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/file_watch.hpp"
#include "zo_basics/ids.hpp"
#include "zo_basics/process.hpp"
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
  auto io_failed = [&] { return std::unexpected(zo_basics::file_io_error(folder, std::error_code(errno, std::system_category()))); };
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

// Whether a record can still be read (a byte of it): false for an I/O error, a gone record is the
// watch's to tell.
bool still_readable(const fs::path& record) {
  zo_basics::Fd fd(::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return errno == ENOENT || errno == ENOTDIR;
  char byte = 0;
  return ::pread(fd.get(), &byte, 1, 0) >= 0;
}

// The data root's drive failing: io_error naming the root, then what failed beneath it.
ToolError root_fault(const fs::path& root, const ToolError& cause) {
  return ToolError("io_error", "文件读取或写入失败")
      .with_details(zo_basics::lossy_utf8(root.native()) + ": " + cause.details.value_or(cause.message));
}

ToolError empty_name() { return ToolError("invalid_project", "项目名称不能为空"); }
ToolError project_missing() { return ToolError("not_found", "项目不存在"); }

}  // namespace

// The list's summaries by project folder name. Entries of folders no longer listed are dropped,
// and with them their watches.
struct Editor::SummaryCache {
  using Mark = zo_basics::FileWatch::Mark;
  using Pass = zo_basics::FileWatch::Pass;
  struct Entry {
    // Watched: nothing the entry was read from changed while the mark reads as unchanged. Else the
    // summary is kept for the record's key, once settled.
    std::optional<Mark> mark;
    zo_basics::FileKey key;
    bool removed = false;  // removed.json was there (watched entries)
    bool read = false;     // the record was looked at (a removed one is not, for the list)
    std::optional<ProjectSummary> summary;  // none: the folder holds no record
  };
  // One folder name of a scan, with its summary once known.
  struct Found {
    std::string name;
    std::optional<Entry> entry;  // read afresh
    std::optional<ProjectSummary> summary;
  };
  // What a scan starts from.
  struct Start {
    // The entries' version the scan started from; none once another scan changed them meanwhile.
    std::optional<std::uint64_t> version;
    std::optional<std::vector<ProjectSummary>> answer;  // the kept answer, when it still holds
    std::optional<std::vector<std::string>> names;      // the kept listing, when it still holds
  };

  std::shared_ptr<zo_basics::FileWatch> watch = zo_basics::FileWatch::shared();
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;
  // The folder's entry names, while the folder reads as unchanged.
  std::optional<Mark> listing;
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

  // The kept answer, when it still holds (under the lock).
  std::optional<std::vector<ProjectSummary>> answer(const Pass& pass, bool with_removed) {
    const auto& a = answers[with_removed];
    if (!a || a->version != version || !listing || !pass.unchanged(*listing)) return std::nullopt;
    for (const auto& [name, e] : entries)
      if (!e.mark || !pass.unchanged(*e.mark)) return std::nullopt;
    return a->projects;
  }

  Start start(const Pass& pass, const fs::path& folder, bool with_removed) {
    std::lock_guard lock(mutex);
    Start start{.version = version, .answer = answer(pass, with_removed), .names = std::nullopt};
    if (!start.answer && listing && listed == folder && pass.unchanged(*listing)) start.names = names;
    return start;
  }

  // Takes a fresh listing of the folder (kept while its mark is watched); answers the version the
  // scan now builds on.
  std::optional<std::uint64_t> take_listing(const fs::path& folder, std::optional<Mark> mark,
                                            const std::vector<std::string>& listed_names,
                                            std::optional<std::uint64_t> from) {
    std::lock_guard lock(mutex);
    if (version != from) from.reset();
    if (from) from = version + 1;
    ++version;
    if (mark && mark->watched()) {
      listing = std::move(mark);
      listed = folder;
      names = listed_names;
    } else {
      listing.reset();
    }
    return from;
  }

  // Kept entries whose files did not change.
  std::vector<Found> kept_entries(const std::vector<std::string>& folder_names, const Pass& pass,
                                  bool with_removed) {
    std::vector<Found> found;
    found.reserve(folder_names.size());
    std::lock_guard lock(mutex);
    for (const std::string& name : folder_names) {
      auto hit = entries.find(name);
      if (hit != entries.end() && hit->second.mark &&
          (hit->second.read || (hit->second.removed && !with_removed)) && pass.unchanged(*hit->second.mark)) {
        if (hit->second.summary && (with_removed || !hit->second.removed))
          found.push_back({name, std::nullopt, hit->second.summary});
        continue;
      }
      found.push_back({name, std::nullopt, std::nullopt});
    }
    return found;
  }

  // The summary kept for an unwatched record of this key.
  std::optional<ProjectSummary> kept_by_key(const std::string& name, const zo_basics::FileKey& key) {
    std::lock_guard lock(mutex);
    auto hit = entries.find(name);
    if (hit != entries.end() && !hit->second.mark && hit->second.key == key) return hit->second.summary;
    return std::nullopt;
  }

  // Keeps the entries read afresh, drops those of folders no longer listed, and keeps the whole
  // answer only when every name has a watched entry and no other scan came between.
  void keep(std::vector<Found>& kept, const std::vector<std::string>& folder_names, bool names_were_kept,
            std::optional<std::uint64_t> from, const Scan& scan, bool with_removed) {
    std::lock_guard lock(mutex);
    if (version != from) from.reset();
    for (Found& f : kept)
      if (f.entry) {
        entries.insert_or_assign(f.name, std::move(*f.entry));
        ++version;
      }
    if (!names_were_kept) {
      std::set<std::string_view> seen(folder_names.begin(), folder_names.end());
      std::erase_if(entries, [&](const auto& e) { return !seen.contains(e.first); });
    }
    bool whole = from && scan.unreadable.empty() && listing && names == folder_names;
    for (std::size_t i = 0; whole && i < folder_names.size(); ++i) {
      auto e = entries.find(folder_names[i]);
      whole = e != entries.end() && e->second.mark;
    }
    if (whole)
      answers[with_removed] = Answer{version, scan.projects};
    else
      answers[with_removed].reset();
  }

  // What the records read afresh in one scan gave: how many were read, and the first of those whose
  // read failed with an I/O error (the drive's fault, not the record's), with their count.
  struct Reads {
    std::size_t read = 0;
    std::size_t io_failed = 0;
    std::optional<ToolError> first_io_failure;
  };

  // A project folder left out of the list, said on stderr once per process for each folder and
  // error (every list meets it again: said each time, it would fill a pipe that no one reads).
  static void leave_out(const std::string& name, const ToolError& why, std::vector<std::string>* unreadable,
                        Reads& reads) {
    static std::mutex said_mutex;
    static std::set<std::string> said;
    const std::string line = fmt::format("project store: leaving out project folder {}: {}\n", name, why.to_string());
    bool first = false;
    {
      std::lock_guard lock(said_mutex);
      // Bounded as the folder's entries are: one line per folder and error.
      first = said.insert(line).second;
    }
    if (first) std::fputs(line.c_str(), stderr);
    if (unreadable) unreadable->push_back(name);
    if (why.code != "io_error") return;
    ++reads.io_failed;
    if (!reads.first_io_failure) reads.first_io_failure = why;
  }

  // A folder looked at afresh: its entry, and whether it holds a record; an error when its record
  // could not be looked at for a reason but its absence (an I/O error).
  static std::pair<Entry, Result<bool>> look_at(zo_basics::FileWatch* watch, int at, const fs::path& folder,
                                                const std::string& name) {
    Entry entry;
    if (watch) {
      const fs::path files[] = {folder / name / "project.json", folder / name / "removed.json"};
      entry.mark = watch->mark(files);
      if (!entry.mark->watched()) entry.mark.reset();
    }
    struct stat st;
    entry.removed = ::fstatat(at, (name + "/removed.json").c_str(), &st, 0) == 0;
    if (::fstatat(at, (name + "/project.json").c_str(), &st, 0) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) return {std::move(entry), false};
      return {std::move(entry), std::unexpected(zo_basics::file_io_error(
                                    folder / name / "project.json", std::error_code(err, std::system_category())))};
    }
    const bool record = S_ISREG(st.st_mode);
    if (record && !entry.mark) entry.key = zo_basics::file_key(st);
    return {std::move(entry), record};
  }

  // Reads the folder's record into the entry's summary; false when it cannot be read. One damaged
  // project must not hide all the others: it is left out and reported. A resource the process
  // lacks (descriptors) damages nothing: the listing fails with it.
  static Result<bool> read_summary(const Editor& editor, const fs::path& folder, const std::string& name,
                                   Entry& entry, std::vector<std::string>& unreadable, Reads& reads) {
    entry.read = true;
    ++reads.read;
    auto project = editor.read_json<Project>(folder / name / "project.json");
    if (!project && zo_contracts::resource_shortage(project.error())) return std::unexpected(std::move(project).error());
    if (!project) {
      leave_out(name, project.error(), &unreadable, reads);
      return false;
    }
    // A project is opened by its folder's name: a folder renamed by hand is no longer the project
    // its record names, and holds none the list could show.
    if (project->id != name) {
      leave_out(name, project_missing().with_details("its record names project " + project->id), nullptr, reads);
      return true;
    }
    entry.summary = ProjectSummary::of(*project);
    return true;
  }

  // The others: looked at relative to the folder (links followed, as by path). Unreadable ones are
  // left out and named in `unreadable`.
  static Result<std::vector<Found>> read_others(SummaryCache* cache, const Editor& editor, const fs::path& folder,
                                                std::vector<Found> found, bool with_removed,
                                                std::vector<std::string>& unreadable, Reads& reads) {
    zo_basics::FileWatch* watch = cache ? cache->watch.get() : nullptr;
    const auto now = std::chrono::system_clock::now();
    zo_basics::Fd at;
    std::vector<Found> kept;
    kept.reserve(found.size());
    for (Found& f : found) {
      if (f.summary) {
        kept.push_back(std::move(f));
        continue;
      }
      if (!at) at = zo_basics::Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!at) return std::unexpected(zo_basics::file_io_error(folder, std::error_code(errno, std::system_category())));
      auto [entry, looked] = look_at(watch, at.get(), folder, f.name);
      if (!looked) {
        ++reads.read;
        leave_out(f.name, looked.error(), &unreadable, reads);
        continue;
      }
      const bool record = *looked;
      if (!entry.mark) {
        // Kept by the record's key.
        if ((entry.removed && !with_removed) || !record) continue;
        if (cache) f.summary = cache->kept_by_key(f.name, entry.key);
        if (f.summary) {
          kept.push_back(std::move(f));
          continue;
        }
      }
      if (record && (with_removed || !entry.removed) &&
          !ZO_TRY(read_summary(editor, folder, f.name, entry, unreadable, reads)))
        continue;
      if (entry.summary && (with_removed || !entry.removed)) f.summary = entry.summary;
      if (!record) entry.read = true;
      if (entry.mark || (entry.summary && zo_basics::settled(entry.key, now))) f.entry = std::move(entry);
      kept.push_back(std::move(f));
    }
    return kept;
  }

  // The found folders' records read where they are not known, and the list they give; `kept` holds
  // the folders with what was read of them. A record that failed with an I/O error may be one
  // damaged project, or the drive of the root failing in place (still mounted, every read failing):
  // the folder listed afresh, and every record read failing so, tell the root's fault, which no
  // list of the others hides.
  static Result<Scan> read_list(SummaryCache* cache, const Editor& editor, const fs::path& folder,
                                std::vector<Found> found, bool with_removed, std::vector<Found>& kept, Reads& reads) {
    Scan scan;
    kept = ZO_TRY(read_others(cache, editor, folder, std::move(found), with_removed, scan.unreadable, reads));
    if (reads.first_io_failure) {
      auto again = folder_names(folder);
      if (!again) return std::unexpected(root_fault(editor.root_, again.error()));
      if (reads.io_failed == reads.read &&
          std::none_of(kept.begin(), kept.end(), [](const auto& f) { return f.summary.has_value(); }))
        return std::unexpected(root_fault(editor.root_, *reads.first_io_failure));
    }
    scan.projects.reserve(kept.size());
    for (Found& f : kept)
      if (f.summary) scan.projects.push_back(*f.summary);
    std::stable_sort(scan.projects.begin(), scan.projects.end(),
                     [](const ProjectSummary& a, const ProjectSummary& b) { return a.name < b.name; });
    return scan;
  }

  // Every folder listed and every record read, nothing kept.
  static Result<Scan> scan_afresh(const Editor& editor, const fs::path& folder, bool with_removed) {
    std::vector<std::string> names = ZO_TRY(folder_names(folder));
    std::vector<Found> found;
    found.reserve(names.size());
    for (std::string& name : names) found.push_back({std::move(name), std::nullopt, std::nullopt});
    std::vector<Found> kept;
    Reads reads;
    return read_list(nullptr, editor, folder, std::move(found), with_removed, kept, reads);
  }

  // The scan through what is kept: the kept answer while it holds, else the kept listing and
  // summaries with only the changed records read. Absent when the answer came from memory alone
  // (no record read afresh) and one record read tells that the drive no longer reads: one failing
  // in place, still mounted, changes nothing a watch sees, and the scan is then made afresh.
  Result<std::optional<Scan>> scan(const Editor& editor, const fs::path& folder, bool with_removed) {
    const Pass pass = watch->pass();
    Start begun = start(pass, folder, with_removed);
    Scan scan;
    Reads reads;
    std::vector<std::string> names;
    std::vector<Found> kept;
    std::optional<std::uint64_t> version = begun.version;
    const bool listed = begun.names.has_value();
    if (begun.answer) {
      scan.projects = std::move(*begun.answer);
    } else {
      if (listed) {
        names = std::move(*begun.names);
      } else {
        std::optional<Mark> listing = watch->mark({}, std::span<const fs::path>(&folder, 1));
        names = ZO_TRY(folder_names(folder));
        version = take_listing(folder, std::move(listing), names, version);
      }
      scan =
          ZO_TRY(read_list(this, editor, folder, kept_entries(names, pass, with_removed), with_removed, kept, reads));
    }
    if (reads.read == 0 && !scan.projects.empty() &&
        !still_readable(folder / scan.projects.front().id / "project.json"))
      return std::nullopt;
    if (!begun.answer) keep(kept, names, listed, version, scan, with_removed);
    return scan;
  }
};

std::shared_ptr<Editor::SummaryCache> Editor::make_summary_cache() { return std::make_shared<SummaryCache>(); }

std::optional<ToolError> name_refusal(std::string_view trimmed) {
  if (trimmed.empty()) return empty_name();
  if (trimmed.size() > kMaxProjectNameBytes)
    return ToolError("invalid_project", "项目名称过长")
        .with_details(fmt::format("{} bytes; at most {}", trimmed.size(), kMaxProjectNameBytes));
  return std::nullopt;
}

Result<Project> Editor::create(CreateProject request) const {
  ZO_TRY(zo_basics::validate(request.output));
  std::string name(zo_contracts::text::trim_white_space(request.name));
  if (auto refused = name_refusal(name)) return std::unexpected(std::move(*refused));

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
  auto shared = ZO_TRY(load_shared(id));
  return *shared;
}

Result<std::shared_ptr<const Project>> Editor::load_shared(std::string_view id) const {
  fs::path path = ZO_TRY(task_path(id));
  ZO_TRY(relative(path));
  return records_->load(path);
}

Result<std::shared_ptr<const std::string>> Editor::load_text(std::string_view id) const {
  fs::path path = ZO_TRY(task_path(id));
  ZO_TRY(relative(path));
  return records_->text(path);
}

Result<Editor::Scan> Editor::scan_projects(bool with_removed) const {
  fs::path folder = ZO_TRY(inside_root(tasks_));
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    if (ec) return std::unexpected(zo_contracts::io_error(ec));
    return Scan{};
  }
  return scan_folder(folder, with_removed, summaries_.get());
}

Result<Editor::Scan> Editor::scan_folder(const fs::path& folder, bool with_removed, SummaryCache* cache) const {
  if (cache) {
    std::optional<Scan> kept = ZO_TRY(cache->scan(*this, folder, with_removed));
    if (kept) return std::move(*kept);
  }
  return SummaryCache::scan_afresh(*this, folder, with_removed);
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
  if (auto refused = name_refusal(trimmed)) return std::unexpected(std::move(*refused));
  Project project;
  {
    auto lock = write_lock();
    project = ZO_TRY(load(id));
    project.name = std::move(trimmed);
    const fs::path path = ZO_TRY(task_path(id));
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
  ZO_TRY(zo_basics::client_path(chosen.native()));  // a NUL would cut the name the system calls see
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
    if (!path || !is_file(*path)) break;
    // A folder renamed by hand is no longer the project its record names: it opens as none.
    Project project = ZO_TRY(load(name));
    if (project.id != name) break;
    ZO_TRY(remove_path(path->parent_path() / "removed.json"));
    refresh_links();
    return load(name);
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
          if (attempt == 0) return std::unexpected(zo_basics::file_io_error(runs, ec));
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

Result<bool> drop_asset_uses(Project& project, std::string_view asset_id) {
  const bool shown = std::erase_if(project.timeline.clips, [&](const auto& c) { return c.asset_id == asset_id; }) > 0;
  if (shown) ZO_TRY(timeline::reflow(project.timeline));
  project.person_groups.reset();
  return shown;
}

Result<Project> Editor::remove_asset(std::string_view id, std::string_view asset_id, std::uint32_t seen_version) const {
  auto lock = write_lock();
  Project project = ZO_TRY(load(id));
  if (seen_version != project.timeline.version)
    return std::unexpected(ToolError("version_conflict", "时间线已更新，请重新加载后再编辑"));
  auto& assets = project.assets;
  if (std::none_of(assets.begin(), assets.end(), [&](const auto& a) { return a.id == asset_id; }))
    return std::unexpected(ToolError("asset_not_found", "素材不存在"));
  std::erase_if(assets, [&](const auto& a) { return a.id == asset_id; });
  ZO_TRY(drop_asset_uses(project, asset_id));
  if (project.timeline.version == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(ToolError("invalid_version", "版本溢出"));
  project.timeline.version += 1;
  const fs::path path = ZO_TRY(task_path(id));
  ZO_TRY(write_json(path, project));
  return project;
}

}  // namespace zo_editor::project
