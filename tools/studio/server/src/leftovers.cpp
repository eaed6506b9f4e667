#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "zo_basics/atomic_write.hpp"
#include "zo_editor/project.hpp"
#include "zo_studio/leftovers.hpp"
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
  return zo_basics::is_atomic_temporary(name) || (forms == Forms::atomic_and_old_plan && old_plan_temporary(name));
}

// The forms swept in a folder below the one listed.
using FormsBelow = std::function<Forms(const fs::path& folder)>;

// One listing of `folder`, links not followed: the unfinished writes of `forms` directly in it are
// removed (none without forms) and, while `depth` is above 0, each folder in it is swept alike with
// the forms `below` gives it, one level less deep. Whether the listing ended with nothing left in it.
bool sweep_folder(const fs::path& folder, std::optional<Forms> forms, int depth, const FormsBelow& below,
                  std::vector<fs::path>& removed) {
  bool stays = false;
  std::error_code inner;
  for (fs::directory_iterator it(folder, inner), end; !inner && it != end; it.increment(inner)) {
    const fs::path& path = it->path();
    const bool unfinished = forms && unfinished_write(path.filename().native(), *forms);
    if (!unfinished && depth == 0) {
      stays = true;
      continue;
    }
    std::error_code kind;
    const fs::file_status status = it->symlink_status(kind);
    if (depth > 0 && fs::is_directory(status)) {
      sweep_folder(path, below(path), depth - 1, below, removed);
      stays = true;
      continue;
    }
    if (!unfinished || !fs::is_regular_file(status)) {
      stays = true;
      continue;
    }
    std::error_code rm;
    if (fs::remove(path, rm)) {
      removed.push_back(path);
      std::fprintf(stderr, "removed the unfinished write %s\n", path.c_str());
    } else if (rm) {
      stays = true;
      std::fprintf(stderr, "cannot remove the unfinished write %s: %s\n", path.c_str(), rm.message().c_str());
    }
  }
  return !inner && !stays;
}

// The unfinished writes directly in `folder`, removed; whether nothing is left in it.
bool sweep_folder(const fs::path& folder, Forms forms, std::vector<fs::path>& removed) {
  return sweep_folder(folder, forms, 0, {}, removed);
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
// plan files): every folder below it to that depth.
constexpr int kSyncDepth = 8;

}  // namespace

std::vector<fs::path> sweep_project_temporaries(const zo_editor::project::Editor& store,
                                                const std::optional<fs::path>& runs) {
  std::vector<fs::path> removed;
  const FormsBelow plain = [](const fs::path&) { return Forms::atomic; };
  if (auto tasks = store.inside_root(store.tasks())) sweep_folder(*tasks, std::nullopt, 1, plain, removed);
  // The sources file of each project's inbox folder.
  if (store.inbox()) {
    if (auto inbox = store.inside_root(*store.inbox())) sweep_folder(*inbox, std::nullopt, 1, plain, removed);
  }
  // The files of each plan version: "<artifacts>/<project>/plans/<run>/"; the files the sync
  // wrote anywhere below a project's folder.
  if (auto artifacts = store.inside_root(store.artifacts())) {
    each_folder(*artifacts, [&](const fs::path& project) {
      const fs::path plans = project / "plans";
      const FormsBelow below = [&plans](const fs::path& folder) {
        return folder.parent_path() == plans ? Forms::atomic_and_old_plan : Forms::sync;
      };
      sweep_folder(project, std::nullopt, kSyncDepth, below, removed);
    });
  }
  if (runs) {
    each_folder(*runs, [&](const fs::path& run) {
      // A run refused before its first record was saved left its folder empty.
      std::error_code ec;
      if (sweep_folder(run, Forms::atomic, removed) && fs::remove(run, ec))
        std::fprintf(stderr, "removed the empty folder of a run that never started: %s\n", run.c_str());
    });
  }
  return removed;
}

}  // namespace zo_studio
