#pragma once
// Recording analysis results in "project.json": one reference per local tool of an asset, the
// project's person groups, and an asset's visual understanding, which is accepted only while the
// local analyses it was built on are still the project's current ones. Each is one locked
// read-change-write of the project file (zo_editor::project::update_project), never held across work.

#include <string_view>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_understanding_agent/analysis_current.hpp"

namespace zo_understanding_agent::analysis {

// A new visual result of `asset` (as the caller knows it) and the current results it rests on.
struct VisualUpdate {
  zo_contracts::MediaAsset asset;
  std::vector<CurrentResult> current;
  zo_contracts::analysis::AnalysisReference reference;
};

// Replaces the asset's reference of the same tool (others keep their order; the new one is last).
// asset_not_found "素材已不存在", source_changed "工程的原片引用已变化" when the stored asset's
// source path, size or time differs from the caller's. Returns the project as written.
zo_contracts::Result<zo_contracts::Project> record_local_reference(const zo_editor::project::Editor& store,
                                                                   std::string_view project_id,
                                                                   const zo_contracts::MediaAsset& asset,
                                                                   const zo_contracts::analysis::AnalysisReference& reference);

// Sets the project's person groups, replacing any earlier ones.
zo_contracts::Result<zo_contracts::Project> record_person_groups(const zo_editor::project::Editor& store,
                                                                 std::string_view project_id,
                                                                 const zo_contracts::analysis::AnalysisReference& reference);

// The checks of record_local_reference, then every current result must still equal the project's
// reference of its tool (person_groups: the project's; others: the asset's first of that tool):
// analysis_changed "本地分析已变化，请重新运行内容理解" otherwise. Replaces the asset's visual
// reference.
zo_contracts::Result<zo_contracts::Project> record_visual_reference(const zo_editor::project::Editor& store,
                                                                    std::string_view project_id,
                                                                    const VisualUpdate& update);

}  // namespace zo_understanding_agent::analysis
