#pragma once
// The person analysis of one asset: every sampled frame searched for faces, every face aligned and
// described, the asset's person document written as "result.json".

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/analysis/options.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_person/engine.hpp"

namespace zo_person {

// invalid_analysis "人物分析采样与阈值无效" unless the interval is positive, both sizes non-zero,
// the score and overlap thresholds within 0 to 1 and the similarity threshold within -1 to 1.
zo_contracts::Result<void> validate_options(const zo_contracts::analysis::PersonOptions& options);

// Called with (frames done, frames in all) before each frame and once at the end.
using Progress = std::function<void(std::size_t done, std::size_t total)>;

// Detects, aligns ("aligned-{id}.png") and embeds every face of `frames` (their images inside
// `data_root`) on `engine`, adding to its counters, and writes the document into `output`. The
// first failure ends the analysis; no "result.json" is written then. More frames than a sampling
// may ask for (zo_media::kMaxSampleTimes) are refused with invalid_analysis before any work. A set
// `stop` (acquire ordering), seen after each progress call and before each face, ends it with
// cancelled "已停止".
zo_contracts::Result<zo_contracts::analysis::AnalysisDocument> analyze_with_progress(
    engine::PersonEngine& engine, const zo_contracts::MediaAsset& asset,
    const std::vector<zo_contracts::FrameSample>& frames, const std::filesystem::path& data_root,
    const zo_contracts::analysis::PersonOptions& options, std::string_view run_id, const std::filesystem::path& output,
    const Progress& progress, const std::atomic<bool>* stop = nullptr);

// `doc` as "result.json" in `folder` (made with its parents), replaced atomically.
zo_contracts::Result<void> write_document(const std::filesystem::path& folder,
                                          const zo_contracts::analysis::AnalysisDocument& doc);

// The local models directory for the resources root (zo_contracts::layout::models).
std::filesystem::path model_directory(const std::filesystem::path& resources_root);

}  // namespace zo_person
