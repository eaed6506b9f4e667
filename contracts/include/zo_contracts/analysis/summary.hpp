#pragma once
// The outcome of analysing a set of assets, and of an inspection (import, then analysis).

#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/analysis/request.hpp"
#include "zo_contracts/analysis/status.hpp"
#include "zo_contracts/requests.hpp"
#include "zo_contracts/visual/attempt.hpp"

namespace zo_contracts::analysis {

// Which analyses completed and which failed; the three visual lists are written only when not
// empty.
struct AnalysisSummary {
  std::vector<AnalysisReference> completed;
  std::vector<AnalysisFailure> failures;
  std::optional<AnalysisReference> person_groups;
  std::vector<visual::VisualAttempt> visual_attempts;
  std::vector<std::string> visual_skipped;
  std::vector<std::string> visual_reused;

  friend bool operator==(const AnalysisSummary&, const AnalysisSummary&) = default;
};
ZO_RECORD(AnalysisSummary, ZO_F(completed), ZO_F(failures), ZO_F(person_groups), ZO_F(visual_attempts).def().skip(),
          ZO_F(visual_skipped).def().skip(), ZO_F(visual_reused).def().skip())

// One inspection. At most one of `analysis` and `analysis_error` is present.
struct InspectionSummary {
  std::string project_id;
  std::string run_id;
  std::vector<std::string> inputs;
  AnalysisRequest parameters;
  ImportResult import_;
  std::optional<AnalysisSummary> analysis;
  std::optional<ToolError> analysis_error;
  bool complete = false;

  // True exactly when the analysis is there without an error and neither the import nor the
  // analysis reported a failure: the value `complete` must hold.
  bool all_done() const {
    return analysis && !analysis_error && import_.failures.empty() && analysis->failures.empty();
  }

  friend bool operator==(const InspectionSummary&, const InspectionSummary&) = default;
};
ZO_RECORD(InspectionSummary, ZO_F(project_id), ZO_F(run_id), ZO_F(inputs), ZO_F(parameters), ZO_FK(import_, "import"),
          ZO_F(analysis), ZO_F(analysis_error), ZO_F(complete))

}  // namespace zo_contracts::analysis
