#pragma once
// How many processors this process may run on.

#include <cstddef>

namespace zo_basics {

// The processors of this process's affinity mask (what taskset or a container's cpuset leaves
// it), at least 1; std::thread::hardware_concurrency counts every processor online instead.
std::size_t usable_cores();

}  // namespace zo_basics
