/*
 * Builds the shared error for an asset that does not exist.
 */
#include "zo_workflows/project_update.hpp"

namespace zo_workflows {

zo_contracts::ToolError asset_not_found() {
  return zo_contracts::ToolError("asset_not_found", "素材不存在");
}

}  // namespace zo_workflows
