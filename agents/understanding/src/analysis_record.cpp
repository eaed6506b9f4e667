/*
 * Stores analysis references in a project through one locked update per call. Each public function
 * supplies a change that edits the loaded project, and a shared helper runs it and hands back the
 * project as changed. A change that returns an error ends the update with that error, so checks
 * sit inside the change, where they see the stored state and not the caller's older copy.
 */
#include "zo_understanding_agent/analysis_record.hpp"

#include <algorithm>
#include <functional>

#include "zo_editor/project_update.hpp"

namespace zo_understanding_agent::analysis {

using zo_contracts::MediaAsset;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::AnalysisReference;
using zo_contracts::analysis::AnalysisTool;

namespace {

// The stored asset the caller means, unchanged in its source.
Result<MediaAsset*> stored_asset(Project& project, const MediaAsset& asset) {
  // The pointer leads into the project being updated, so it must not be kept beyond the change.
  MediaAsset* stored = project.find_asset(asset.id);
  if (!stored) return std::unexpected(ToolError("asset_not_found", "素材已不存在"));
  if (stored->source_path != asset.source_path || stored->source_size != asset.source_size ||
      stored->source_modified_ms != asset.source_modified_ms)
    return std::unexpected(ToolError("source_changed", "工程的原片引用已变化"));
  return stored;
}

// Keeps one reference per tool on an asset: earlier ones for the same tool go, and the new one is
// placed at the end.
void replace_tool(MediaAsset& asset, const AnalysisReference& reference) {
  std::erase_if(asset.analyses, [&](const AnalysisReference& r) { return r.tool == reference.tool; });
  asset.analyses.push_back(reference);
}

// One locked read-change-write; the project as written.
Result<Project> record(const zo_editor::project::Editor& store, std::string_view project_id,
                       const std::function<Result<void>(Project&)>& change) {
  Project written;
  ZO_TRY(zo_editor::project::update_project(store, project_id, [&](Project& project) -> Result<void> {
    ZO_TRY(change(project));
    // Copied inside the update, while the project is at hand; the copy is returned only if the
    // whole update succeeds.
    written = project;
    return {};
  }));
  return written;
}

}  // namespace

Result<Project> record_local_reference(const zo_editor::project::Editor& store, std::string_view project_id,
                                       const MediaAsset& asset, const AnalysisReference& reference) {
  return record(store, project_id, [&](Project& project) -> Result<void> {
    MediaAsset* stored = ZO_TRY(stored_asset(project, asset));
    replace_tool(*stored, reference);
    return {};
  });
}

Result<Project> record_person_groups(const zo_editor::project::Editor& store, std::string_view project_id,
                                     const AnalysisReference& reference) {
  return record(store, project_id, [&](Project& project) -> Result<void> {
    project.person_groups = reference;
    return {};
  });
}

// Records the new reference only if each local result it was based on is still the stored one. If
// the shake analysis was rerun meanwhile, its stored reference differs and the update is refused.
Result<Project> record_visual_reference(const zo_editor::project::Editor& store, std::string_view project_id,
                                        const VisualUpdate& update) {
  return record(store, project_id, [&](Project& project) -> Result<void> {
    MediaAsset* stored = ZO_TRY(stored_asset(project, update.asset));
    for (const CurrentResult& current : update.current) {
      const AnalysisTool tool = current.reference.tool;
      const AnalysisReference* now = nullptr;
      // The grouping is held by the project, the other results by the asset, hence the two
      // lookups.
      if (tool == AnalysisTool::person_groups) {
        if (project.person_groups) now = &*project.person_groups;
      } else {
        auto it = std::find_if(stored->analyses.begin(), stored->analyses.end(),
                               [&](const AnalysisReference& r) { return r.tool == tool; });
        if (it != stored->analyses.end()) now = &*it;
      }
      // Deep JSON equality: an integer never equals a float.
      if (!now || !(*now == current.reference))
        return std::unexpected(ToolError("analysis_changed", "本地分析已变化，请重新运行内容理解"));
    }
    replace_tool(*stored, update.reference);
    return {};
  });
}

}  // namespace zo_understanding_agent::analysis
