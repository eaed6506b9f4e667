#pragma once
// The plan manager's plain operations: the summaries of a project's plans, deleting a plan with
// its folder, and the editing styles offered to the user.

#include <filesystem>
#include <string_view>
#include <vector>

#include "zo_contracts/creative/style.hpp"
#include "zo_contracts/creative/summary.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"

namespace zo_workflows::creative {

// One summary per plan record, in the project's order. Fails only when the project or its data
// root cannot be opened; a plan whose script cannot be read is listed without script details.
zo_contracts::Result<std::vector<zo_contracts::creative::PlanSummary>> list_plans(
    const zo_editor::project::Editor& store, std::string_view project_id);

// Removes the plan record under the project write lock, then its folder "plans/<run id>".
// plan_not_found "方案不存在"; plan_in_use for the confirmed plan and for a plan that still has a
// clip on the timeline; io_error when the folder cannot be removed (the record is gone by then).
zo_contracts::Result<zo_contracts::Project> delete_plan(const zo_editor::project::Editor& store,
                                                        std::string_view project_id, std::string_view run_id);

// The styles under "skills/styles" of the resources folder, in load order; a bad style file is
// left out and named on stderr.
std::vector<zo_contracts::creative::StyleInfo> list_styles(const std::filesystem::path& resources);

}  // namespace zo_workflows::creative
