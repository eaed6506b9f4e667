// The read and write code of the analysis records, compiled once here.

#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/analysis/faces.hpp"
#include "zo_contracts/analysis/options.hpp"
#include "zo_contracts/analysis/person.hpp"
#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/analysis/request.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/analysis/status.hpp"
#include "zo_contracts/analysis/summary.hpp"

namespace zo_contracts::analysis {

ZO_RECORD_DEFINE(AnalysisDocument)
ZO_RECORD_DEFINE(FaceObservation)
ZO_RECORD_DEFINE(PersonGroup)
ZO_RECORD_DEFINE(PersonGroupsResult)
ZO_RECORD_DEFINE(TemporalOptions)
ZO_RECORD_DEFINE(QualityOptions)
ZO_RECORD_DEFINE(AudioOptions)
ZO_RECORD_DEFINE(PersonOptions)
ZO_RECORD_DEFINE(ShakeOptions)
ZO_RECORD_DEFINE(PersonResult)
ZO_RECORD_DEFINE(SourceSignature)
ZO_RECORD_DEFINE(AnalysisReference)
ZO_RECORD_DEFINE(TimeRange)
ZO_RECORD_DEFINE(AnalysisRequest)
ZO_RECORD_DEFINE(MetricPoint)
ZO_RECORD_DEFINE(Shot)
ZO_RECORD_DEFINE(TemporalResult)
ZO_RECORD_DEFINE(QualityIssue)
ZO_RECORD_DEFINE(QualityResult)
ZO_RECORD_DEFINE(AudioResult)
ZO_RECORD_DEFINE(ShakeSecond)
ZO_RECORD_DEFINE(ShakeSegment)
ZO_RECORD_DEFINE(ShakeResult)
ZO_RECORD_DEFINE(InspectionRequest)
ZO_RECORD_DEFINE(AnalysisFailure)
ZO_RECORD_DEFINE(AssetAnalysisStatus)
ZO_RECORD_DEFINE(AnalysisSummary)
ZO_RECORD_DEFINE(InspectionSummary)

}  // namespace zo_contracts::analysis
