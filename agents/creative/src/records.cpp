// The run records are plain data; ScriptDraft's JSON form follows from its declaration.

#include "zo_creative_agent/records.hpp"

namespace zo_creative_agent {

ZO_RECORD_DEFINE(ScriptDraft)

}  // namespace zo_creative_agent
