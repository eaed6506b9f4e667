#pragma once
// The wall clock as records stamp it, and the steady clock as timings measure it.

#include <chrono>
#include <cstdint>

namespace zo_basics {

// Milliseconds since the Unix epoch of the system clock, truncated; 0 when the clock reads earlier.
std::uint64_t now_ms();

// The same conversion for a given time point.
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// Whole milliseconds of the steady clock since `since`, truncated; 0 for a time point still ahead.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace zo_basics
