// The read and write code of the core records, compiled once here.

#include "zo_contracts/clip.hpp"
#include "zo_contracts/export.hpp"
#include "zo_contracts/handoff.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/quota.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/requests.hpp"
#include "zo_contracts/run.hpp"
#include "zo_contracts/speed.hpp"
#include "zo_contracts/timeline.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_contracts {

ZO_RECORD_DEFINE(Retime)
ZO_RECORD_DEFINE(PlanRef)
ZO_RECORD_DEFINE(Clip)
ZO_RECORD_DEFINE(DerivedClip)
ZO_RECORD_DEFINE(ExportRecord)
ZO_RECORD_DEFINE(HandoffRecord)
ZO_RECORD_DEFINE(LivePhoto)
ZO_RECORD_DEFINE(MediaAsset)
ZO_RECORD_DEFINE(MediaInfo)
ZO_RECORD_DEFINE(FrameSample)
ZO_RECORD_DEFINE(ProxyReference)
ZO_RECORD_DEFINE(Project)
ZO_RECORD_DEFINE(ProjectSummary)
ZO_RECORD_DEFINE(SubscriptionQuota)
ZO_RECORD_DEFINE(SubscriptionQuotaSpan)
ZO_RECORD_DEFINE(Rational)
ZO_RECORD_DEFINE(RenderProfile)
ZO_RECORD_DEFINE(CreateProject)
ZO_RECORD_DEFINE(ImportRequest)
ZO_RECORD_DEFINE(ImportFailure)
ZO_RECORD_DEFINE(ImportPassedOver)
ZO_RECORD_DEFINE(ImportResult)
ZO_RECORD_DEFINE(SampleRequest)
ZO_RECORD_DEFINE(RunStep)
ZO_RECORD_DEFINE(RunWarning)
ZO_RECORD_DEFINE(RunRecord)
ZO_RECORD_DEFINE(SpeedConfig)
ZO_RECORD_DEFINE(Timeline)

}  // namespace zo_contracts
