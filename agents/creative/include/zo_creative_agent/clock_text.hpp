#pragma once
// Times as both planner generations write them for the model.

#include <cstdint>
#include <string>

namespace zo_creative_agent {

// A time for the model: minutes, ":", two-digit seconds, ".", tenths, rounded to the nearest
// tenth; negative times read as 0 ("1:36.0").
std::string clock_text(std::int64_t us);

}  // namespace zo_creative_agent
