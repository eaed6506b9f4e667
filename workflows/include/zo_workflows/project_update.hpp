#pragma once
// The workflows change stored projects through the store's one read-change-write.

#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project_update.hpp"

namespace zo_workflows {

using zo_editor::project::update_project;

// asset_not_found "素材不存在".
zo_contracts::ToolError asset_not_found();

}  // namespace zo_workflows
