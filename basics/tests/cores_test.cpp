#include "zo_basics/cores.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <thread>

// A thread pinned to one processor, as taskset pins a process, may use one, whatever the machine
// has online.
TEST(Cores, UsableCoresAreThoseOfTheAffinityMask) {
  std::size_t all = 0, pinned = 0;
  std::thread([&] {
    all = zo_basics::usable_cores();
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    int first = 0;
    while (!CPU_ISSET(first, &mine)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    pinned = zo_basics::usable_cores();
  }).join();
  EXPECT_GE(all, 1u);
  EXPECT_EQ(pinned, 1u);
}
