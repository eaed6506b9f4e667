#pragma once
// The quality issues a pass's metric points show, and those of a stored document under the present
// rules.

#include <cstdint>
#include <vector>

#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/analysis/options.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/media_asset.hpp"

namespace zo_quality {

// Blur, then underexposed, then overexposed issues of the points, each check's flagged points
// grouped while no more than 1.5 s apart. Options are not checked.
std::vector<zo_contracts::analysis::QualityIssue> judge_metrics(
    const std::vector<zo_contracts::analysis::MetricPoint>& points,
    const zo_contracts::analysis::QualityOptions& options, bool is_image, std::int64_t duration_us);

// The quality issues of a stored document under the present rules: a result of this algorithm as
// stored; an older one keeps its black and freeze issues and has its metrics judged again with the
// default options. Another tool's document has none.
std::vector<zo_contracts::analysis::QualityIssue> current_issues(
    const zo_contracts::analysis::AnalysisDocument& document, const zo_contracts::MediaAsset& asset);

}  // namespace zo_quality
