#pragma once
// The local analyses of one asset in a local run: scene cuts, quality, camera shake and faces in
// plan order, a video decoded once for the first three where it can, every tool reported to the run
// log and every result recorded in the project.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/analysis/request.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/analysis/status.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/files.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_person/engine.hpp"

namespace zo_understanding_agent::analysis {

// What every worker of a local run reads; built once by the run, never changed while it runs.
struct LocalRunContext {
  const zo_media::FfmpegBackend& backend;
  const zo_media::files::MediaFiles& files;
  const zo_editor::project::Editor& store;
  std::string project_id;
  const zo_observability::RunLog& log;
  const zo_contracts::analysis::AnalysisRequest& request;
  // In selection order; the next two lists by the same index.
  std::vector<zo_contracts::MediaAsset> assets;
  std::vector<std::vector<zo_contracts::analysis::AnalysisReference>> reused;
  std::vector<zo_contracts::analysis::AnalysisRequest> requests;  // `tools`: what still has to run
  std::filesystem::path data_root;
};

// A worker's state: its face engine, opened by its first person step and kept for its later assets,
// or the error of that one attempt, repeated to every later person step (no second attempt).
struct EngineSlot {
  std::optional<std::uint64_t> model_load_ms;  // waiting for the next person timing line
  std::optional<zo_person::engine::PersonEngine> engine;
  std::optional<zo_contracts::ToolError> open_failure;

  zo_contracts::Result<zo_person::engine::PersonEngine*> person_engine(const std::filesystem::path& data_root);
};

// The tools run for an asset, a subsequence of temporal, quality, shake, person. Temporal is added
// for person without a reusable temporal result; on a video quality and shake ride on its decode.
std::vector<zo_contracts::analysis::AnalysisTool> tool_plan(const std::vector<zo_contracts::analysis::AnalysisTool>& tools,
                                                            bool has_reusable_temporal, bool is_video);

// The asset's earlier scene cuts under these options, if its first matching reference names a
// readable "cuts-v2" temporal document in project `project_id`'s own folder. Nothing is reported on
// the way.
std::optional<zo_contracts::analysis::TemporalResult> reusable_temporal(
    const zo_media::files::MediaFiles& files, std::string_view project_id, const zo_contracts::MediaAsset& asset,
    const zo_contracts::analysis::TemporalOptions& options);

// The references (reused first, then one per tool that succeeded, in plan order) and the failures
// of one asset.
struct AssetOutcome {
  std::vector<zo_contracts::analysis::AnalysisReference> references;
  std::vector<zo_contracts::analysis::AnalysisFailure> failures;
};

// The local analyses of the asset at `index`. A stop (cancelled) or a run-log write that fails ends
// the asset with that error; any other failure of a tool is a failure entry and the next tool runs.
zo_contracts::Result<AssetOutcome> analyze_local_asset(const LocalRunContext& context, std::size_t index,
                                                       const zo_contracts::MediaAsset& asset, EngineSlot& slot);

// Records the document written into `folder` as the asset's reference of its tool, after checking
// the source again (source_changed "原片已变化，请重新导入后分析").
zo_contracts::Result<zo_contracts::analysis::AnalysisReference> record_local_result(
    const zo_editor::project::Editor& store, const zo_media::files::MediaFiles& files, std::string_view project_id,
    const zo_contracts::MediaAsset& asset, const std::filesystem::path& folder,
    const zo_contracts::analysis::AnalysisDocument& document);

}  // namespace zo_understanding_agent::analysis
