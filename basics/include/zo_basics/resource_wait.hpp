#pragma once
// Work that cannot be left half done (a run's own record) waits a little for a resource the process
// lacks for a moment (descriptors, which other work gives back within moments) instead of failing at
// once.

#include <chrono>

#include "zo_contracts/tool_error.hpp"

namespace zo_basics {

// The waits before the tries after the first: 10 ms, doubling, about 10 seconds in all.
inline constexpr int kResourceRetries = 10;
std::chrono::milliseconds resource_wait(int retry);
// Sleeps the wait before try `retry` + 2.
void wait_for_resources(int retry);

// Calls `attempt` (giving a Result) again while it fails for want of a resource (resource_shortage),
// at most kResourceRetries more times; the last outcome. Each try must leave nothing behind when it
// fails, as a record write does.
template <class F>
auto retry_while_short(F&& attempt) {
  auto outcome = attempt();
  for (int retry = 0; retry < kResourceRetries && !outcome && zo_contracts::resource_shortage(outcome.error());
       ++retry) {
    wait_for_resources(retry);
    outcome = attempt();
  }
  return outcome;
}

}  // namespace zo_basics
