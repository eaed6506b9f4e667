// The read and write code of this component's records, compiled once here.

#include "zo_understanding_agent/describe.hpp"

namespace zo_understanding_agent::describe {

ZO_RECORD_DEFINE(WindowRequest)
ZO_RECORD_DEFINE(FinishRequest)
ZO_RECORD_DEFINE(WindowDone)

}  // namespace zo_understanding_agent::describe
