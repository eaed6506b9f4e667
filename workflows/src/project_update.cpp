#include "zo_workflows/project_update.hpp"

#include <filesystem>

namespace zo_workflows {

using zo_contracts::Project;
using zo_contracts::Result;

Result<void> update_project(const zo_editor::project::Editor& store, std::string_view project_id,
                            const std::function<Result<void>(Project&)>& change) {
  auto lock = store.write_lock();
  std::filesystem::path path = ZO_TRY(store.task_path(project_id));
  Project project = ZO_TRY(store.read_json<Project>(path));
  ZO_TRY(change(project));
  path = ZO_TRY(store.task_path(project_id));
  return store.write_json(path, project);
}

zo_contracts::ToolError asset_not_found() {
  return zo_contracts::ToolError("asset_not_found", "素材不存在");
}

}  // namespace zo_workflows
