/*
 * Loads a project, applies the caller's change and writes it back under one write lock; a failed
 * change returns before the write, leaving the stored record as it was.
 */
#include "zo_editor/project_update.hpp"

#include <filesystem>

namespace zo_editor::project {

using zo_contracts::Project;
using zo_contracts::Result;

Result<void> update_project(const Editor& store, std::string_view project_id,
                            const std::function<Result<void>(Project&)>& change) {
  auto lock = store.write_lock();
  Project project = ZO_TRY(store.load(project_id));
  ZO_TRY(change(project));
  const std::filesystem::path path = ZO_TRY(store.task_path(project_id));
  return store.write_json(path, project);
}

}  // namespace zo_editor::project
