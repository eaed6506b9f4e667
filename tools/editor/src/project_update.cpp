#include "zo_editor/project_update.hpp"

#include <filesystem>

namespace zo_editor::project {

using zo_contracts::Project;
using zo_contracts::Result;

Result<void> update_project(const Editor& store, std::string_view project_id,
                            const std::function<Result<void>(Project&)>& change) {
  auto lock = store.write_lock();
  std::filesystem::path path = ZO_TRY(store.task_path(project_id));
  Project project = ZO_TRY(store.read_json<Project>(path));
  ZO_TRY(change(project));
  path = ZO_TRY(store.task_path(project_id));
  return store.write_json(path, project);
}

}  // namespace zo_editor::project
