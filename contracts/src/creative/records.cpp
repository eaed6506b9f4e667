// The read and write code of the creative records, compiled once here.

#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/cut_plan.hpp"
#include "zo_contracts/creative/details.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/gap.hpp"
#include "zo_contracts/creative/overview.hpp"
#include "zo_contracts/creative/plan.hpp"
#include "zo_contracts/creative/requirements.hpp"
#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/creative/style.hpp"
#include "zo_contracts/creative/summary.hpp"

namespace zo_contracts::creative {

// Expands ZO_RECORD_DEFINE for the creative and overview records, so that what the macro defines
// lands in this one translation unit and other sources can work from the headers alone. There is
// no logic here and no order of calls to keep; the list is grouped by namespace, and each record
// is named once.
ZO_RECORD_DEFINE(Clarification)
ZO_RECORD_DEFINE(CreativeBrief)
ZO_RECORD_DEFINE(BeatShots)
ZO_RECORD_DEFINE(BeatGroup)
ZO_RECORD_DEFINE(CutPlan)
ZO_RECORD_DEFINE(PlanDetails)
ZO_RECORD_DEFINE(BeatCandidate)
ZO_RECORD_DEFINE(BeatFill)
ZO_RECORD_DEFINE(ScriptFill)
ZO_RECORD_DEFINE(PlanGap)
ZO_RECORD_DEFINE(PlanRecord)
ZO_RECORD_DEFINE(PlanRequirement)
ZO_RECORD_DEFINE(PlanDirection)
ZO_RECORD_DEFINE(ReviewIssue)
ZO_RECORD_DEFINE(ReviewMetric)
ZO_RECORD_DEFINE(ReviewSuggestion)
ZO_RECORD_DEFINE(ModelReviewInfo)
ZO_RECORD_DEFINE(FrameCheckInfo)
ZO_RECORD_DEFINE(PlanReview)
ZO_RECORD_DEFINE(ScriptAdjustment)
ZO_RECORD_DEFINE(Story)
ZO_RECORD_DEFINE(Connection)
ZO_RECORD_DEFINE(BeatSound)
ZO_RECORD_DEFINE(BeatSource)
ZO_RECORD_DEFINE(ScriptBeat)
ZO_RECORD_DEFINE(CreativeScript)
ZO_RECORD_DEFINE(StyleParams)
ZO_RECORD_DEFINE(StyleInfo)
ZO_RECORD_DEFINE(ScriptStyle)
ZO_RECORD_DEFINE(PlanSummary)

}  // namespace zo_contracts::creative

namespace zo_contracts::overview {

// These records belong to zo_contracts::overview, so they need a block of their own: the macro is
// given a bare type name, which is looked up from the namespace around it.
ZO_RECORD_DEFINE(WindowRef)
ZO_RECORD_DEFINE(OverviewAsset)
ZO_RECORD_DEFINE(OverviewText)
ZO_RECORD_DEFINE(OverviewEvent)
ZO_RECORD_DEFINE(OverviewHighlight)
ZO_RECORD_DEFINE(OverviewSession)
ZO_RECORD_DEFINE(OverviewDay)
ZO_RECORD_DEFINE(TripOverview)

}  // namespace zo_contracts::overview
