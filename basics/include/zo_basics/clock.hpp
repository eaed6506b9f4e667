#pragma once
// The wall clock as records stamp it, and the steady clock as timings measure it.

#include <chrono>
#include <cstdint>

namespace zo_basics {

// Milliseconds since the Unix epoch of the system clock, truncated; 0 when the clock reads earlier.
std::uint64_t now_ms();

// The same conversion for a given time point.
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// The clock a run's times (started, updated, elapsed) are stamped with, in milliseconds since the
// Unix epoch: the wall clock as this process first read it, run on by the steady clock, so that a
// wall clock stepped while runs go on (a time server's correction, a user setting the time) moves
// no run's times back. A run never outlives its process: one an earlier server left is ended by
// another clock, and is never stamped before its start (run_end_ms).
std::uint64_t run_clock_ms();

// The run clock's time to stamp the end of a run that started at `started_ms`: never before it.
std::uint64_t run_end_ms(std::uint64_t started_ms);

// Whole milliseconds of the steady clock since `since`, truncated; 0 for a time point still ahead.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);

// For tests: the wall clock as now_ms reads it, stepped by `step` for the scope (a time server's
// correction, a user setting the time, while the process runs). The run clock is not stepped.
class ScopedWallClockStep {
 public:
  explicit ScopedWallClockStep(std::chrono::milliseconds step);
  ~ScopedWallClockStep();
  ScopedWallClockStep(const ScopedWallClockStep&) = delete;
  ScopedWallClockStep& operator=(const ScopedWallClockStep&) = delete;

 private:
  std::int64_t previous_;
};

}  // namespace zo_basics
