#include <cstdio>
#include <filesystem>
#include <system_error>

#include "zo_basics/atomic_write.hpp"
#include "zo_editor/project.hpp"
#include "zo_studio/startup.hpp"

namespace zo_studio {

namespace fs = std::filesystem;

namespace {

// The unfinished atomic writes directly in each folder of `parent` (links not followed), removed.
void sweep_folders_of(const fs::path& parent, std::vector<fs::path>& removed) {
  std::error_code ec;
  for (fs::directory_iterator folders(parent, ec), end; !ec && folders != end; folders.increment(ec)) {
    std::error_code kind;
    if (!fs::is_directory(folders->symlink_status(kind))) continue;
    std::error_code inner;
    for (fs::directory_iterator it(folders->path(), inner); !inner && it != end; it.increment(inner)) {
      if (!zo_basics::is_atomic_temporary(it->path().filename().native())) continue;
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
}

}  // namespace

std::vector<fs::path> sweep_project_temporaries(const zo_editor::project::Editor& store,
                                                const std::optional<fs::path>& runs) {
  std::vector<fs::path> removed;
  if (auto tasks = store.inside_root(store.tasks())) sweep_folders_of(*tasks, removed);
  if (runs) sweep_folders_of(*runs, removed);
  return removed;
}

}  // namespace zo_studio
