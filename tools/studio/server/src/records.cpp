// The read and write code of this component's records, compiled once here.

#include "zo_studio/requests.hpp"
#include "zo_studio/routes_cloud.hpp"
#include "zo_studio/search.hpp"

namespace zo_studio {

ZO_RECORD_DEFINE(RenameProject)
ZO_RECORD_DEFINE(ReopenProject)
ZO_RECORD_DEFINE(RemoveProject)
ZO_RECORD_DEFINE(RemoveAsset)
ZO_RECORD_DEFINE(RevealRequest)
ZO_RECORD_DEFINE(ModelAnswer)
ZO_RECORD_DEFINE(EditScript)
ZO_RECORD_DEFINE(RestorePlan)
ZO_RECORD_DEFINE(ReviewRequest)
ZO_RECORD_DEFINE(ConfirmPlan)
ZO_RECORD_DEFINE(SlotChoices)
ZO_RECORD_DEFINE(ManualCandidate)
ZO_RECORD_DEFINE(ManualCandidateRemoved)
ZO_RECORD_DEFINE(NewComment)
ZO_RECORD_DEFINE(SwapCandidate)

}  // namespace zo_studio

namespace zo_studio::cloud {

ZO_RECORD_DEFINE(SignIn)
ZO_RECORD_DEFINE(Choice)

}  // namespace zo_studio::cloud

namespace zo_studio::search {

ZO_RECORD_DEFINE(SearchRequest)

}  // namespace zo_studio::search
