#pragma once
// The person analysis of one asset in a local run: the times faces are looked for, and the run
// that samples those frames, finds the faces and writes the person document.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/analysis/options.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/media_backend.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/files.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_person/engine.hpp"

namespace zo_understanding_agent::analysis {

// What the person analysis of one asset works with.
struct PersonContext {
  const zo_contracts::MediaBackend& backend;
  const zo_media::files::MediaFiles& files;
  std::string project_id;
  const zo_observability::RunLog& log;
  const std::atomic<bool>* stop = nullptr;  // the run's stop flag, looked at between frames
};

// The times faces are looked for: 0 for a photo; for a video every `interval_us` below the duration,
// kept only up to the last scene-change point when there are any; then every shot's representative
// time; ascending, once each. At most one more time than a sampling accepts is produced.
std::vector<std::int64_t> person_sample_times(const zo_contracts::MediaAsset& asset,
                                              const zo_contracts::analysis::TemporalResult& temporal,
                                              std::int64_t interval_us);

// Samples the frames into "frames/<asset>/<run>", finds and describes the faces with throttled
// progress, writes the timing line, turns every path into an artifact reference, stores
// "samples.json" and writes the person document into `folder`. A stop ends it with cancelled and
// removes the frames folder.
zo_contracts::Result<zo_contracts::analysis::AnalysisDocument> analyze_person(
    const PersonContext& context, zo_person::engine::PersonEngine& engine, const zo_contracts::MediaAsset& asset,
    const zo_contracts::analysis::TemporalResult& temporal, const zo_contracts::analysis::PersonOptions& options,
    const std::filesystem::path& folder);

}  // namespace zo_understanding_agent::analysis
