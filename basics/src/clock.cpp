/*
 * Gives wall time and elapsed time in whole milliseconds, with negative values clamped to 0.
 * now_ms follows the system clock plus a process-wide step that ScopedWallClockStep sets, while
 * run_clock_ms ignores both that step and later system clock changes.
 */
#include "zo_basics/clock.hpp"

#include <algorithm>
#include <atomic>

namespace zo_basics {

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

std::atomic<std::int64_t> wall_step_ms{0};

}  // namespace

std::uint64_t now_ms() {
  return ms_since_epoch(std::chrono::system_clock::now() +
                        std::chrono::milliseconds(wall_step_ms.load(std::memory_order_relaxed)));
}

ScopedWallClockStep::ScopedWallClockStep(std::chrono::milliseconds step)
    : previous_(wall_step_ms.exchange(step.count())) {}

// Puts back the step found at construction, so nested steps must end in reverse order.
ScopedWallClockStep::~ScopedWallClockStep() { wall_step_ms.store(previous_); }

std::uint64_t run_clock_ms() {
  struct Anchor {
    std::uint64_t wall_ms = ms_since_epoch(std::chrono::system_clock::now());
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
  };
  // Fixed at the first call: a wall time of 1000 ms then and 250 ms elapsed since give 1250.
  static const Anchor anchor;
  return anchor.wall_ms + elapsed_ms(anchor.steady);
}

std::uint64_t run_end_ms(std::uint64_t started_ms) { return std::max(run_clock_ms(), started_ms); }

}  // namespace zo_basics
