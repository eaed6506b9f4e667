// The read and write code of the cloud records, compiled once here.

#include "zo_contracts/cloud/records.hpp"

namespace zo_contracts::cloud {

ZO_RECORD_DEFINE(CloudUser)
ZO_RECORD_DEFINE(ModelCheck)
ZO_RECORD_DEFINE(SyncResponse)
ZO_RECORD_DEFINE(ToolRequest)
ZO_RECORD_DEFINE(PollResponse)

}  // namespace zo_contracts::cloud
