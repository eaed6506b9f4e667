/*
 * Counts the CPUs in the calling thread's affinity mask, falling back to the hardware thread
 * count, and never returns 0.
 */
#include "zo_basics/cores.hpp"

#include <sched.h>

#include <thread>

namespace zo_basics {

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}

}  // namespace zo_basics
