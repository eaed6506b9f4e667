#pragma once
// Local evidence: what one stored analysis result says about one window, condensed for the
// model. A result is summarised only once it is proven to be the current result of this asset
// and of the reference that names it.

#include <optional>
#include <vector>

#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/evidence.hpp"

namespace zo_understanding {

// The entry of a temporal, quality, audio, person or shake result for the window, with the id
// "local-<tool>"; nothing when the result does not apply (a photo's scene cuts, a video without
// audio). Refused with `source_changed` when document, reference and asset disagree, and with
// `invalid_analysis` when the document holds a result of the wrong kind.
zo_contracts::Result<std::optional<zo_contracts::visual::VisualLocalEvidence>> summarize(
    const zo_contracts::MediaAsset& asset, const zo_contracts::analysis::TimeRange& window,
    const zo_contracts::analysis::AnalysisReference& reference, const zo_contracts::analysis::AnalysisDocument& document,
    const std::vector<zo_contracts::visual::VisualFrameEvidence>& frames);

// The entry "local-person-groups" of the project's person grouping for the window: the groups
// with a member of this asset in it. Refused unless the grouping was made from the asset's
// current person analysis.
zo_contracts::Result<zo_contracts::visual::VisualLocalEvidence> summarize_groups(
    const zo_contracts::MediaAsset& asset, const zo_contracts::analysis::TimeRange& window,
    const zo_contracts::analysis::AnalysisReference& reference, const zo_contracts::analysis::AnalysisDocument& document);

}  // namespace zo_understanding
