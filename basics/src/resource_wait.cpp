/*
 * Sleeps between retries for a time that doubles with each one: 10 ms at retry 0, 80 ms at retry
 * 3.
 */
#include "zo_basics/resource_wait.hpp"

#include <thread>

namespace zo_basics {

std::chrono::milliseconds resource_wait(int retry) { return std::chrono::milliseconds(10 << retry); }

void wait_for_resources(int retry) { std::this_thread::sleep_for(resource_wait(retry)); }

}  // namespace zo_basics
