#pragma once
// Material preparation for a planning run: which assets still need visual understanding and the
// step that sends them to it, then the planning catalog enriched with frame rates, capture times,
// capture places and named places. Each step writes its run-log events.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/request.hpp"
#include "zo_contracts/analysis/summary.hpp"
#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/capture.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/files.hpp"
#include "zo_media/places.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_workflows/backend.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::creative {

using zo_workflows::backend::wall_clock_text;

// How a planning run understands assets.
class PlanUnderstanding {
 public:
  virtual ~PlanUnderstanding() = default;
  virtual zo_contracts::Result<zo_contracts::analysis::AnalysisSummary> understand(
      const zo_editor::project::Editor& store, std::string_view project_id, const std::vector<std::string>& asset_ids,
      const zo_contracts::analysis::AnalysisRequest& request, const zo_observability::RunLog& log) const = 0;
};

// The local planner's: the analysis of the selection on this machine. Borrows the backend.
class LocalUnderstanding final : public PlanUnderstanding {
 public:
  explicit LocalUnderstanding(const zo_media::FfmpegBackend& media) : media_(media) {}
  zo_contracts::Result<zo_contracts::analysis::AnalysisSummary> understand(
      const zo_editor::project::Editor& store, std::string_view project_id, const std::vector<std::string>& asset_ids,
      const zo_contracts::analysis::AnalysisRequest& request, const zo_observability::RunLog& log) const override;

 private:
  const zo_media::FfmpegBackend& media_;
};

// Whether the asset must be understood (again) for the wanted visual options (a JSON object; null
// counts as one without keys): no readable visual result, no visual reference, different window
// settings, or a stored max_dimension smaller than the wanted one.
bool needs_understanding(const DataRoot& root, std::string_view project_id, const zo_contracts::json::Value& wanted,
                         const zo_contracts::MediaAsset& asset);

// The ids, in project order, of the assets that need understanding for the request's visual options.
std::vector<std::string> assets_to_understand(std::span<const zo_contracts::MediaAsset> assets, const DataRoot& root,
                                              std::string_view project_id,
                                              const zo_contracts::analysis::AnalysisRequest& request);

// Understands the assets that need it with the run's provider and model; a failed understanding
// is an event, not a failure, and comes back as the first error it met (the whole call's, else the
// first asset's), so that a plan left with no understood footage can say why. Fails on the
// request, the project load or a run-log write.
zo_contracts::Result<std::optional<zo_contracts::ToolError>> understanding_step(const zo_editor::project::Editor& store, std::string_view project_id,
                                              std::string_view provider, std::string_view model,
                                              const PlanUnderstanding& understanding,
                                              const zo_observability::RunLog& log);

// The catalog step's `no_understood_assets` with the understanding's failure (its code, message and
// details) as details; any other error, or no failure, as it is.
zo_contracts::ToolError with_understanding_failure(zo_contracts::ToolError error,
                                                   const std::optional<zo_contracts::ToolError>& failure);

// What the catalog step hands on to the planning context.
struct PlanningMaterials {
  zo_contracts::creative::PlanCatalog catalog;
  std::map<std::string, zo_media::CaptureEntry> captures;  // asset id → capture entry, catalog assets only
  zo_media::places::PlaceMap places;
  zo_media::places::NamingStats naming;
};

// Place clustering distance of planning runs, in metres.
inline constexpr double kPlaceRadiusM = 400.0;

// The enriched catalog of the project. With ZO_NO_GEOCODE set (to any value) places are clustered
// without names; otherwise they are named through `geocoder` (null: Nominatim as configured by
// the environment) with the cache "places/names.json" of the project's artifacts. An empty catalog
// is no_understood_assets "没有可用于规划的已理解素材".
zo_contracts::Result<PlanningMaterials> catalog_step(const zo_editor::project::Editor& store,
                                                     std::string_view project_id, const DataRoot& root,
                                                     const zo_media::FfmpegBackend& media, bool clip_speed,
                                                     const zo_observability::RunLog& log,
                                                     zo_media::places::Geocoder* geocoder = nullptr);

}  // namespace zo_workflows::creative
