#pragma once
// The context of one window: the asset, the window, its frames and what the local analyses found
// inside it, built and checked in one call.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/context.hpp"

namespace zo_understanding {

// Every frame of a window goes to the model in one request: a window holding more is refused
// ("invalid_visual_context") rather than sent. Thirty-second windows sampled every half second
// stay below it.
inline constexpr std::size_t max_frames_per_window = 120;

// A stored result as the caller read it: the reference and the document behind it.
struct LoadedAnalysis {
  zo_contracts::analysis::AnalysisReference reference;
  zo_contracts::analysis::AnalysisDocument document;
};

// The window's context: frames and dependencies as given, one local evidence entry per
// dependency marked `available` or `not_detected` (id "<window id>:local-<tool>"), no location.
// Each such dependency needs exactly one reference of its own tool and a loaded analysis under
// an equal reference; the result is checked with visual_checks::validate before it is returned.
zo_contracts::Result<zo_contracts::visual::VisualContext> build_context(
    const zo_contracts::MediaAsset& asset, std::string window_id, zo_contracts::analysis::TimeRange range,
    std::vector<zo_contracts::visual::VisualFrameEvidence> frames,
    std::vector<zo_contracts::visual::VisualDependency> dependencies, std::span<const LoadedAnalysis> loaded);

}  // namespace zo_understanding
