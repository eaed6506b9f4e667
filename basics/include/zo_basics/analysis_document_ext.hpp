#pragma once
// The common header of every locally produced analysis document.

#include <filesystem>
#include <string_view>

#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_basics {

// The "tool" version of every locally produced analysis document.
inline constexpr std::string_view kAnalysisToolVersion = "0.2.0";

// A document of `tool` for run `run_id`: with an asset, its id and the source signature of its file
// (size, modified time); without one (the project's person groups) both absent. `versions` is
// always exactly {"tool": kAnalysisToolVersion}; parameters and data are taken over unchanged.
zo_contracts::analysis::AnalysisDocument make_analysis_document(zo_contracts::analysis::AnalysisTool tool,
                                                                const zo_contracts::MediaAsset* asset,
                                                                std::string_view run_id,
                                                                zo_contracts::json::Value parameters,
                                                                zo_contracts::analysis::AnalysisData data);

// Writes `doc` as "result.json" (two-space indent) into `folder`, creating the folder with its
// parents first. The file is replaced atomically (temporary sibling, rename), so its presence
// always means a whole document; a failure leaves any earlier file as it was.
zo_contracts::Result<void> write_analysis_document(const std::filesystem::path& folder,
                                                   const zo_contracts::analysis::AnalysisDocument& doc);

}  // namespace zo_basics
