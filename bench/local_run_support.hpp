#pragma once
// What the analysis benchmarks share: a project whose assets are clips on disk, and one local analysis run over
// it with its run record.

#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "zo_contracts/analysis/request.hpp"
#include "zo_editor/project.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_observability/files.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_understanding_agent/analysis.hpp"

namespace zo_bench {

// `asset` as the clip at `path`: id "clip-<i>", the file's name, path and signature.
inline zo_contracts::MediaAsset clip_asset(zo_contracts::MediaAsset asset, const std::filesystem::path& path, int i) {
  asset.id = "clip-" + std::to_string(i);
  asset.name = path.filename().string();
  asset.source_path = path.string();
  const auto sig = must(zo_understanding_agent::analysis::source_signature(path), "signature");
  asset.source_size = sig.size;
  asset.source_modified_ms = sig.modified_ms;
  return asset;
}

inline void set_assets(const zo_editor::project::Editor& editor, const std::string& project_id,
                       const std::vector<zo_contracts::MediaAsset>& assets) {
  must(zo_editor::project::update_project(editor, project_id,
                                          [&](zo_contracts::Project& p) -> zo_contracts::Result<void> {
                                            p.assets = assets;
                                            return {};
                                          }),
       "assets");
}

// One local analysis run of `request` over every asset of the project, saved as run `run_id`; stops the program
// when the run fails or reports failures.
inline void local_analysis_run(const zo_editor::project::Editor& editor, const zo_media::FfmpegBackend& backend,
                               const zo_observability::files::RunFiles& runs, const std::string& project_id,
                               const zo_contracts::analysis::AnalysisRequest& request, const std::string& run_id) {
  zo_contracts::RunRecord record;
  record.id = run_id;
  record.task_id = project_id;
  record.operation = "analysis";
  record.status = zo_contracts::RunStatus::running;
  must(runs.save_run(record), "run record");
  const zo_observability::RunLog log(runs, record.id);
  auto summary = must(zo_understanding_agent::analysis::analyze_local_selection(editor, backend, project_id,
                                                                                std::nullopt, request, log, false,
                                                                                false),
                      "local run");
  if (!summary.failures.empty()) die("the local run reported failures");
}

}  // namespace zo_bench
