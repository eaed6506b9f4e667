// The read and write code of the repair records, compiled once here.

#include "zo_contracts/repair/comment.hpp"
#include "zo_contracts/repair/submission.hpp"

namespace zo_contracts::repair {

ZO_RECORD_DEFINE(ShotComment)
ZO_RECORD_DEFINE(PlanComments)
ZO_RECORD_DEFINE(RepairInfo)
ZO_RECORD_DEFINE(RepairOp)
ZO_RECORD_DEFINE(RepairSubmission)

}  // namespace zo_contracts::repair
