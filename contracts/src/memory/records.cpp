// The read and write code of the memory records, compiled once here.

#include "zo_contracts/memory/interaction.hpp"

namespace zo_contracts::memory {

ZO_RECORD_DEFINE(InteractionEvent)

}  // namespace zo_contracts::memory
