#include "zo_basics/caller.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "zo_test/address_space_limit.hpp"

namespace {

TEST(ScopedCaller, NamesTheClientForItsScopeAndGivesBackTheOneBefore) {
  EXPECT_FALSE(zo_basics::caller_flag());
  EXPECT_FALSE(zo_basics::caller_gone());
  auto outer = std::make_shared<std::atomic<bool>>(false);
  auto inner = std::make_shared<std::atomic<bool>>(true);
  {
    const zo_basics::ScopedCaller a(outer);
    EXPECT_EQ(zo_basics::caller_flag(), outer);
    EXPECT_FALSE(zo_basics::caller_gone());
    {
      const zo_basics::ScopedCaller b(inner);
      EXPECT_EQ(zo_basics::caller_flag(), inner);
      EXPECT_TRUE(zo_basics::caller_gone());
      // Another thread has no client.
      std::thread([] { EXPECT_FALSE(zo_basics::caller_flag()); }).join();
    }
    EXPECT_EQ(zo_basics::caller_flag(), outer);
    outer->store(true);
    EXPECT_TRUE(zo_basics::caller_gone());
  }
  EXPECT_FALSE(zo_basics::caller_flag());
}

// The status of the child of the test below: 0 when a thread whose every allocation fails (the
// address space limited, its heap used up) still names and asks its client.
int caller_on_a_thread_without_memory() {
  if (!zo_test::limit_address_space(::getpid(), std::uint64_t{64} << 20)) return 2;
  int status = 3;
  std::thread([&] {
    // The heap used up, from pages down to the smallest pieces, so that no allocation is left.
    std::vector<void*> held;
    held.reserve(1 << 20);
    for (std::size_t size = std::size_t{1} << 16; size >= 8; size /= 2) {
      while (held.size() < held.capacity()) {
        void* p = std::malloc(size);
        if (!p) break;
        held.push_back(p);
      }
    }
    if (held.size() == held.capacity() || std::malloc(8)) {
      status = 4;  // the limit did not bite
    } else {
      const zo_basics::ScopedCaller caller(nullptr);
      status = zo_basics::caller_gone() ? 5 : 0;
    }
    for (void* p : held) std::free(p);
  }).join();
  return status;
}

// The flag's first use on a thread makes no allocation: a thread-local registered for its
// destructor there ends the process when memory is short.
TEST(ScopedCaller, NamesTheClientOnAThreadWithoutMemory) {
  if (!zo_test::kAddressSpaceLimits) GTEST_SKIP() << zo_test::kNoAddressSpaceLimits;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(caller_on_a_thread_without_memory()), testing::ExitedWithCode(0), "");
}

}  // namespace
