#pragma once
// Which recorded local analyses of an asset are still current: same source file, same parameters,
// same tool, ffmpeg and model versions. The signature of a source file, the loading of a stored
// result document, and the dependency list a visual context is built on.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/analysis/request.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/context.hpp"
#include "zo_media/files.hpp"

namespace zo_understanding_agent::analysis {

// A reference with the document it names, loaded and checked, so later steps never read the file
// again.
struct CurrentResult {
  zo_contracts::analysis::AnalysisReference reference;
  zo_contracts::analysis::AnalysisDocument document;

  friend bool operator==(const CurrentResult&, const CurrentResult&) = default;
};

// The signature of a source file and whether it is the one catalogued for the asset: the media
// files' own, which every reader of a source for the asset compares.
using zo_media::files::matches_catalog;
using zo_media::files::source_signature;

// The parameters a current result of `tool` must carry: the tool's options of the request as a
// JSON value ({"scene_threshold": …} for temporal); none for person_groups and visual.
std::optional<zo_contracts::json::Value> expected_parameters(zo_contracts::analysis::AnalysisTool tool,
                                                             const zo_contracts::analysis::AnalysisRequest& request);

// The stored document of a reference of project `project_id`, read only in that project's own
// folder (zo_basics::project_file: invalid_path), io_error or invalid_json. No compressed copy is
// tried.
zo_contracts::Result<zo_contracts::analysis::AnalysisDocument> load_document(
    const zo_media::files::MediaFiles& files, std::string_view project_id,
    const zo_contracts::analysis::AnalysisReference& reference);

// Whether the stored result of a reference (of project `project_id`, in its own folder) stands on
// the current time axis (the revision kept beside it); a result an earlier build stored is not
// current.
bool on_current_axis(const zo_media::files::MediaFiles& files, std::string_view project_id,
                     const zo_contracts::analysis::AnalysisReference& reference);

// The asset's current result of `tool`, if its first matching reference (same source, same
// parameters) names a document that passes every check; nothing otherwise, never an error. The
// person check reads the model manifest "config/models.json" (resources folder, else `data_root`)
// each time.
std::optional<CurrentResult> current_result(const zo_contracts::MediaAsset& asset,
                                            zo_contracts::analysis::AnalysisTool tool,
                                            const zo_contracts::analysis::AnalysisRequest& request,
                                            const zo_media::files::MediaFiles& files, std::string_view project_id,
                                            std::string_view ffmpeg_version, const std::filesystem::path& data_root);

struct Dependencies {
  // temporal, quality, shake, person, person_groups, in this order.
  std::vector<zo_contracts::visual::VisualDependency> dependencies;
  // The current results found, in the order found.
  std::vector<CurrentResult> current;
};

// The five dependencies of an asset's visual contexts. `failed_tools` are the tools that failed
// for the asset in this run; `person_grouping_failed` whether this run's grouping failed. Never
// fails: anything unreadable shows as not_run (or failed where a failure was recorded). The model
// manifest falls back to the data root of `files`.
Dependencies visual_dependencies(const zo_contracts::MediaAsset& asset,
                                 const zo_contracts::analysis::AnalysisRequest& request,
                                 const zo_media::files::MediaFiles& files, std::string_view ffmpeg_version,
                                 const zo_contracts::Project& project,
                                 const std::vector<zo_contracts::analysis::AnalysisTool>& failed_tools,
                                 bool person_grouping_failed);

// In one window's context, every available dependency whose local evidence holds an empty list
// under the tool's evidence key becomes not_detected (its references stay).
void mark_not_detected(zo_contracts::visual::VisualContext& context);

}  // namespace zo_understanding_agent::analysis
