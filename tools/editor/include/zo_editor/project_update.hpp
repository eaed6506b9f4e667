#pragma once
// The one way a stored project is changed: a read-change-write of its "project.json" under the
// store's project write lock. The record is read afresh inside the lock, so whatever other runs
// wrote since an earlier load is kept; slow work belongs before the call, never inside `change`.

#include <functional>
#include <string_view>

#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"

namespace zo_editor::project {

// Takes the lock, reads the record, applies `change` and writes the record atomically. A failure of
// any step (also of `change`) writes nothing and is returned; the lock is released on every path.
zo_contracts::Result<void> update_project(const Editor& store, std::string_view project_id,
                                          const std::function<zo_contracts::Result<void>(zo_contracts::Project&)>& change);

}  // namespace zo_editor::project
