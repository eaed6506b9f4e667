#include <cstdio>
#include <filesystem>
#include <system_error>

#include "zo_basics/atomic_write.hpp"
#include "zo_editor/project.hpp"
#include "zo_studio/startup.hpp"

namespace zo_studio {

namespace fs = std::filesystem;

std::vector<fs::path> sweep_project_temporaries(const zo_editor::project::Editor& store) {
  std::vector<fs::path> removed;
  auto tasks = store.inside_root(store.tasks());
  if (!tasks) return removed;
  std::error_code ec;
  for (fs::directory_iterator projects(*tasks, ec), end; !ec && projects != end; projects.increment(ec)) {
    std::error_code kind;
    if (!fs::is_directory(projects->symlink_status(kind))) continue;
    std::error_code inner;
    for (fs::directory_iterator it(projects->path(), inner); !inner && it != end; it.increment(inner)) {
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
  return removed;
}

}  // namespace zo_studio
