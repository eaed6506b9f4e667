// The run records are plain data; ScriptDraft's JSON form follows from its declaration.

#include "zo_creative_agent/records.hpp"
