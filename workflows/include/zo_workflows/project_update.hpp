#pragma once
// The one way the workflows change a stored project: a read-change-write of its "project.json" under
// the store's project write lock. The record is read afresh inside the lock, so whatever other runs
// wrote since an earlier load is kept; slow work belongs before the call, never inside `change`.

#include <functional>
#include <string_view>

#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"

namespace zo_workflows {

// Takes the lock, reads the record, applies `change` and writes the record atomically. A failure of
// any step (also of `change`) writes nothing and is returned; the lock is released on every path.
zo_contracts::Result<void> update_project(const zo_editor::project::Editor& store, std::string_view project_id,
                                          const std::function<zo_contracts::Result<void>(zo_contracts::Project&)>& change);

// asset_not_found "素材不存在".
zo_contracts::ToolError asset_not_found();

}  // namespace zo_workflows
