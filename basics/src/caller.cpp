#include "zo_basics/caller.hpp"

#include <utility>

namespace zo_basics {

namespace {
// The flag the innermost ScopedCaller of this thread holds. A plain pointer: a thread-local with a
// destructor is registered at its first use on each thread, which allocates where a failure ends
// the process (memory short).
thread_local const GoneFlag* current = nullptr;
}  // namespace

GoneFlag caller_flag() { return current ? *current : GoneFlag{}; }

bool caller_gone() { return current && *current && (*current)->load(std::memory_order_acquire); }

ScopedCaller::ScopedCaller(GoneFlag flag) : flag_(std::move(flag)), previous_(std::exchange(current, &flag_)) {}

ScopedCaller::~ScopedCaller() { current = previous_; }

}  // namespace zo_basics
