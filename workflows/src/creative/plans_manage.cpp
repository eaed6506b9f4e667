/*
 * Lists a project's plans as summaries, deletes a single plan, and lists the styles that loaded
 * without trouble. Listing adds what it can read from disk to each stored record and passes over a
 * script it cannot read. Deletion checks the loaded project first, then checks again inside the
 * update callback, where the record is erased; the plan's folder is removed only after that update
 * has succeeded. Each function takes what it needs as arguments, and no state is kept between
 * calls.
 */
#include "zo_workflows/creative/plans_manage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "zo_basics/diagnostic.hpp"
#include "zo_creative_agent/styles.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_workflows/creative/confirm.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::creative {
namespace fs = std::filesystem;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::creative::CreativeScript;
using zo_contracts::creative::PlanRecord;
using zo_contracts::creative::PlanStatus;
using zo_contracts::creative::PlanSummary;

Result<std::vector<PlanSummary>> list_plans(const zo_editor::project::Editor& store, std::string_view project_id) {
  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  const DataRoot root = ZO_TRY(DataRoot::open(store.root()));
  std::vector<PlanSummary> summaries;
  summaries.reserve(project.plans.size());
  for (const PlanRecord& record : project.plans) {
    std::optional<CreativeScript> script;
    if (record.script_path) {
      // A script that cannot be read leaves the optional empty, so summarize_plan gets a null
      // pointer and the plan still appears in the list instead of failing the whole call.
      if (auto read = plans::read_script(root, project_id, *record.script_path)) script = std::move(*read);
    }
    const bool has_timeline = saved_timeline(root, project_id, record).has_value();
    summaries.push_back(zo_contracts::creative::summarize_plan(record, project.plans, script ? &*script : nullptr,
                                                               has_timeline));
  }
  return summaries;
}

Result<Project> delete_plan(const zo_editor::project::Editor& store, std::string_view project_id,
                            std::string_view run_id) {
  // Only the record is needed: a plan whose files are already gone can still be deleted.
  const auto listed_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& listed = *listed_record;
  // This answers an unknown id before a folder path is worked out. The callback below searches
  // again, because it works on the project handed to it and not on this snapshot.
  if (std::none_of(listed.plans.begin(), listed.plans.end(), [&](const PlanRecord& r) { return r.run_id == run_id; }))
    return std::unexpected(ToolError("plan_not_found", "方案不存在"));
  const DataRoot root = ZO_TRY(DataRoot::open(store.root()));
  const fs::path folder = ZO_TRY(plans::plan_folder(root, project_id, run_id));

  Project stored;
  ZO_TRY(zo_editor::project::update_project(store, project_id, [&](Project& p) -> Result<void> {
    auto it = std::find_if(p.plans.begin(), p.plans.end(), [&](const PlanRecord& r) { return r.run_id == run_id; });
    if (it == p.plans.end()) return std::unexpected(ToolError("plan_not_found", "方案不存在"));
    // The refusals come before the erase, so a refused plan leaves the list as it was. A confirmed
    // plan that also has clips on the timeline gets this message, not the one below.
    if (it->status == PlanStatus::confirmed)
      return std::unexpected(ToolError("plan_in_use", "这是当前生效的方案，不能删除；先确认或恢复另一个方案"));
    // One clip from this run is enough to refuse; clips without a plan_ref are ignored.
    const bool on_timeline = std::any_of(p.timeline.clips.begin(), p.timeline.clips.end(), [&](const auto& clip) {
      return clip.plan_ref && clip.plan_ref->run_id == run_id;
    });
    if (on_timeline) return std::unexpected(ToolError("plan_in_use", "时间线上还有镜头来自这个方案，不能删除"));
    p.plans.erase(it);
    // Copied after the erase, so the returned project no longer lists the plan.
    stored = p;
    return {};
  }));

  // The plan is deleted once the project says so; a folder left behind does not undo that.
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link at this path is not taken for a
  // directory and is left alone. A missing folder is passed over in silence.
  if (fs::is_directory(fs::symlink_status(folder, ec)))
    if (auto removed = zo_editor::project::remove_path(folder); !removed)
      zo_basics::diagnostic("folder of deleted plan {} left behind: {}\n", run_id, removed.error().to_string());
  return stored;
}

std::vector<zo_contracts::creative::StyleInfo> list_styles(const fs::path& resources) {
  auto loaded = zo_creative_agent::load_styles(resources);
  // A style with a problem is only reported; the styles that did load are still returned, in load
  // order.
  for (const std::string& problem : loaded.problems) zo_basics::diagnostic("style left out: {}\n", problem);
  std::vector<zo_contracts::creative::StyleInfo> styles;
  styles.reserve(loaded.styles.size());
  for (auto& s : loaded.styles) styles.push_back({std::move(s.id), std::move(s.name), std::move(s.when), s.params});
  return styles;
}

}  // namespace zo_workflows::creative
