#include "zo_basics/caller.hpp"

#include <utility>

namespace zo_basics {

namespace {
thread_local GoneFlag current;
}  // namespace

GoneFlag caller_flag() { return current; }

bool caller_gone() { return current && current->load(std::memory_order_acquire); }

ScopedCaller::ScopedCaller(GoneFlag flag) : previous_(std::exchange(current, std::move(flag))) {}

ScopedCaller::~ScopedCaller() { current = std::move(previous_); }

}  // namespace zo_basics
