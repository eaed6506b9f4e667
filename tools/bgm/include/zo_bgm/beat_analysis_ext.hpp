#pragma once
// The cues of a song's analysis for a range of it, as a plan's music holds them.

#include "zo_contracts/bgm/analysis.hpp"

namespace zo_bgm {

// The cues of the list `kind` names strictly inside (start_us, end_us), in list order, their times
// counted from start_us. The one implementation lives with the records.
using zo_contracts::bgm::cues_in;

}  // namespace zo_bgm
