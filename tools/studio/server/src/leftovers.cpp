#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "zo_basics/atomic_write.hpp"
#include "zo_editor/project.hpp"
#include "zo_studio/startup.hpp"
#include "zo_workflows/cloud/scope.hpp"

namespace zo_studio {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The temporary form earlier versions gave plan files: ".<name>.<pid>.<counter>.tmp".
bool old_plan_temporary(std::string_view name) {
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(".tmp")) return false;
  std::string_view rest = name.substr(1, name.size() - 1 - 4);
  auto counter_at = rest.rfind('.');
  if (counter_at == std::string_view::npos || !all_digits(rest.substr(counter_at + 1))) return false;
  rest = rest.substr(0, counter_at);
  auto pid_at = rest.rfind('.');
  return pid_at != std::string_view::npos && pid_at > 0 && all_digits(rest.substr(pid_at + 1));
}

// Which names of a folder are unfinished writes.
enum class Forms { sync, atomic, atomic_and_old_plan };

// A cloud sync write's temporary is made only by the sync, so it is unfinished wherever it lies.
bool unfinished_write(std::string_view name, Forms forms) {
  if (zo_workflows::cloud::sync::is_sync_temporary(name)) return true;
  if (forms == Forms::sync) return false;
  return zo_basics::is_atomic_temporary(name) ||
         (forms == Forms::atomic_and_old_plan && old_plan_temporary(name));
}

// The unfinished writes directly in `folder` (links not followed), removed.
void sweep_folder(const fs::path& folder, Forms forms, std::vector<fs::path>& removed) {
  std::error_code inner;
  std::error_code kind;
  for (fs::directory_iterator it(folder, inner), end; !inner && it != end; it.increment(inner)) {
    if (!unfinished_write(it->path().filename().native(), forms)) continue;
    if (!fs::is_regular_file(it->symlink_status(kind))) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) {
      removed.push_back(it->path());
      std::fprintf(stderr, "removed the unfinished write %s\n", it->path().c_str());
    } else if (rm) {
      std::fprintf(stderr, "cannot remove the unfinished write %s: %s\n", it->path().c_str(), rm.message().c_str());
    }
  }
}

// Calls `visit` for each folder directly in `parent` (links not followed).
template <class F>
void each_folder(const fs::path& parent, F&& visit) {
  std::error_code ec;
  std::error_code kind;
  for (fs::directory_iterator folders(parent, ec), end; !ec && folders != end; folders.increment(ec)) {
    if (fs::is_directory(folders->symlink_status(kind))) visit(folders->path());
  }
}

// The sync writes a project's files a few folders deep below "<artifacts>/<id>/" (results, songs,
// plan files): every folder below it to that depth, links not followed.
void each_folder_below(const fs::path& parent, int depth, const std::function<void(const fs::path&)>& visit) {
  if (depth == 0) return;
  each_folder(parent, [&](const fs::path& folder) {
    visit(folder);
    each_folder_below(folder, depth - 1, visit);
  });
}

constexpr int kSyncDepth = 8;

}  // namespace

std::vector<fs::path> sweep_project_temporaries(const zo_editor::project::Editor& store,
                                                const std::optional<fs::path>& runs) {
  std::vector<fs::path> removed;
  auto plain = [&](const fs::path& folder) { sweep_folder(folder, Forms::atomic, removed); };
  if (auto tasks = store.inside_root(store.tasks())) each_folder(*tasks, plain);
  // The sources file of each project's inbox folder.
  if (store.inbox()) {
    if (auto inbox = store.inside_root(*store.inbox())) each_folder(*inbox, plain);
  }
  // The files of each plan version: "<artifacts>/<project>/plans/<run>/"; the files the sync
  // wrote anywhere below a project's folder.
  if (auto artifacts = store.inside_root(store.artifacts())) {
    each_folder(*artifacts, [&](const fs::path& project) {
      const fs::path plans = project / "plans";
      each_folder_below(project, kSyncDepth, [&](const fs::path& folder) {
        const bool plan = folder.parent_path() == plans;
        sweep_folder(folder, plan ? Forms::atomic_and_old_plan : Forms::sync, removed);
      });
    });
  }
  if (runs) {
    each_folder(*runs, [&](const fs::path& run) {
      sweep_folder(run, Forms::atomic, removed);
      // A run refused before its first record was saved left its folder empty.
      std::error_code ec;
      if (fs::is_empty(run, ec) && !ec && fs::remove(run, ec))
        std::fprintf(stderr, "removed the empty folder of a run that never started: %s\n", run.c_str());
    });
  }
  return removed;
}

}  // namespace zo_studio
