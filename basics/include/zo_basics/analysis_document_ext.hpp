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

// The revision of the time axis the times of a locally produced document stand on, kept beside its
// "result.json" in the file "time-axis": a result an earlier build stored (on another axis, or
// without the file, from the woven frames of an interlaced source, from the stored shape of a
// source of non-square pixels, or from an HDR source's pictures not tone-mapped) is made anew
// rather than reused.
inline constexpr std::string_view kTimeAxisRevision = "frame-time-5-tone-mapped";
inline constexpr std::string_view kTimeAxisFile = "time-axis";

// Whether the revision kept beside the stored result `result_file` is kTimeAxisRevision.
bool on_current_time_axis(const std::filesystem::path& result_file);

// A document of `tool` for run `run_id`: with an asset, its id and the source signature of its file
// (size, modified time); without one (the project's person groups) both absent. `versions` is
// always exactly {"tool": kAnalysisToolVersion}; parameters and data are taken over unchanged.
zo_contracts::analysis::AnalysisDocument make_analysis_document(zo_contracts::analysis::AnalysisTool tool,
                                                                const zo_contracts::MediaAsset* asset,
                                                                std::string_view run_id,
                                                                zo_contracts::json::Value parameters,
                                                                zo_contracts::analysis::AnalysisData data);

// Writes `doc` as "result.json" (two-space indent) into `folder`, creating the folder with its
// parents first, then the time-axis revision beside it. Each file is replaced atomically (temporary
// sibling, rename), so its presence always means a whole document; a failure leaves any earlier
// file as it was.
zo_contracts::Result<void> write_analysis_document(const std::filesystem::path& folder,
                                                   const zo_contracts::analysis::AnalysisDocument& doc);

}  // namespace zo_basics
