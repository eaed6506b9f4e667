/*
 * Checks how many workers an analysis gets and how parallel_map shares items among them. The limit
 * comes from ZORVANE_ANALYSIS_WORKERS when its text is usable, otherwise from the processor count,
 * and the mapping tests set that variable to steer how many threads take part. A worker builds a
 * state with the first callback and hands it to the second along with an item's index and value.
 * An exception there fails the whole call, while a returned error stays the result of its own
 * item.
 */
#include <gtest/gtest.h>

#include <latch>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "zo_test/address_space_limit.hpp"
#include "zo_test/env.hpp"
#include "zo_understanding_agent/analysis_workers.hpp"

namespace {

using namespace zo_understanding_agent::analysis;

TEST(WorkerLimit, FromTheVariableOrTheProcessors) {
  struct Row {
    std::optional<std::string_view> variable;
    unsigned processors;
    std::size_t limit;
  };
  // A leading plus is accepted, but zero, a minus, spaces, letters and a number too large to hold
  // fall back to the processor rule, while 1000 parses and is cut to kMaxWorkers. That rule is a
  // quarter of the processors, rounded down and kept within 1 to 4: 15 gives 3, 64 gives 4, and an
  // unknown count of 0 gives 1.
  const Row rows[] = {
      {"+3", 8, 3},  {"12", 2, 12}, {"0", 8, 2},   {"-2", 8, 2},   {" 3", 8, 2},  {"3 ", 8, 2},
      {"abc", 8, 2}, {"", 8, 2},    {"+", 8, 2},   {"99999999999999999999", 8, 2}, {"1000", 8, kMaxWorkers},
      {std::nullopt, 0, 1}, {std::nullopt, 2, 1}, {std::nullopt, 3, 1}, {std::nullopt, 4, 1},
      {std::nullopt, 8, 2}, {std::nullopt, 15, 3}, {std::nullopt, 16, 4}, {std::nullopt, 64, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.variable.value_or("(unset)")) + " / " + std::to_string(row.processors));
    EXPECT_EQ(worker_limit(row.variable, row.processors), row.limit);
  }
  // With a limit of 12, the count follows the number of items: 5 items get 5 workers, 20 get 12,
  // and no items still give 1.
  zo_test::ScopedEnv env("ZORVANE_ANALYSIS_WORKERS", "12");
  EXPECT_EQ(worker_count(5), 5u);
  EXPECT_EQ(worker_count(0), 1u);
  EXPECT_EQ(worker_count(20), 12u);
}

TEST(ParallelMap, OneItemRunsOnTheCallingThread) {
  zo_test::ScopedEnv env("ZORVANE_ANALYSIS_WORKERS", "8");
  const std::vector<int> items = {7};
  auto out = parallel_map(std::span<const int>(items), [] { return std::this_thread::get_id(); },
                          [](std::thread::id& state, std::size_t, const int& item) {
                            EXPECT_EQ(state, std::this_thread::get_id());
                            return item * 2;
                          });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::vector<int>{14});
}

TEST(ParallelMap, ResultsInItemOrderWhenTheLastFinishesFirst) {
  zo_test::ScopedEnv env("ZORVANE_ANALYSIS_WORKERS", "2");
  const std::vector<int> items = {0, 1};
  // Item 0 blocks until item 1 has been reached, so the test would hang if one worker took both
  // items in order.
  std::latch last_done(1);
  // Atomic because both workers may build their state at the same time.
  std::atomic<int> states{0};
  auto out = parallel_map(std::span<const int>(items), [&] { return ++states; },
                          [&](int&, std::size_t i, const int& item) -> zo_contracts::Result<int> {
                            if (i == 0) last_done.wait();  // only the other worker can finish item 1
                            else last_done.count_down();
                            if (item == 1) return std::unexpected(zo_contracts::ToolError("x", "y"));
                            return item + 10;
                          });
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0], 10);
  EXPECT_FALSE((*out)[1]);  // an error is an ordinary result
  EXPECT_EQ(states.load(), 2);
}

TEST(ParallelMap, AWorkerThatThrowsFailsTheCall) {
  for (const char* workers : {"1", "3"}) {
    SCOPED_TRACE(workers);
    zo_test::ScopedEnv env("ZORVANE_ANALYSIS_WORKERS", workers);
    const std::vector<int> items = {1, 2, 3, 4};
    // Unlike a returned error, a throw leaves no partial results: the exception's text ends up in
    // details, with one worker as with three.
    auto out = parallel_map(std::span<const int>(items), [] { return 0; }, [](int&, std::size_t, const int& item) {
      if (item == 3) throw std::runtime_error("boom");
      return item;
    });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "internal_error");
    EXPECT_EQ(out.error().details, "boom");
  }
  // Memory short in a worker is named as such.
  zo_test::ScopedEnv env("ZORVANE_ANALYSIS_WORKERS", "3");
  const std::vector<int> items = {1, 2, 3, 4};
  auto out = parallel_map(std::span<const int>(items), [] { return 0; }, [](int&, std::size_t, const int& item) {
    // std::bad_alloc gets its own error code, although it is a std::exception like the
    // runtime_error above.
    if (item == 3) throw std::bad_alloc();
    return item;
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "resource_exhausted");
  EXPECT_TRUE(out.error().details.value_or("").starts_with("an analysis worker: Cannot allocate memory")) << out.error().details.value_or("");
}

// The status of the child of the test below: 0 when every item was mapped on the calling thread.
int map_under_a_limit() {
  const std::vector<int> items = {1, 2, 3, 4, 5, 6};
  const std::uint64_t stack = zo_test::thread_stack_bytes();
  // Status 2 means the limit could not be set up, which keeps it apart from a failed mapping,
  // status 1. The limit is given as half a thread stack, so an 8 MiB stack gives 4 MiB.
  if (stack < (1u << 16) || !zo_test::limit_address_space(::getpid(), stack / 2)) return 2;
  const auto here = std::this_thread::get_id();
  auto out = parallel_map(std::span<const int>(items), [] { return std::this_thread::get_id(); },
                          [](std::thread::id& state, std::size_t, const int& item) {
                            // An item mapped on a thread other than the one that built its state
                            // yields -1, which breaks the comparison with the doubled values
                            // below.
                            return state == std::this_thread::get_id() ? item * 2 : -1;
                          });
  if (!out) {
    std::fprintf(stderr, "%s %s\n", out.error().code.c_str(), out.error().details.value_or("").c_str());
    return 1;
  }
  if (*out != std::vector<int>{2, 4, 6, 8, 10, 12} || here != std::this_thread::get_id()) return 1;
  // The parent matches this text in the child's stderr, so it must stay in step with the
  // EXPECT_EXIT pattern.
  std::fprintf(stderr, "every item mapped here\n");
  return 0;
}

// Under an address-space limit that no thread's stack fits in, no worker starts and the calling
// thread maps every item, instead of failing the analysis. In a process of its own (the test
// binary run again for this test alone).
TEST(ParallelMap, WithNoWorkerToBeHadTheCallingThreadMapsEveryItem) {
  if (!zo_test::kAddressSpaceLimits) GTEST_SKIP() << zo_test::kNoAddressSpaceLimits;
  zo_test::ScopedEnv env("ZORVANE_ANALYSIS_WORKERS", "3");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs the test again up to this statement, so the variable is set there too.
  // std::_Exit ends it with the status, without running static destructors or exit handlers.
  EXPECT_EXIT(std::_Exit(map_under_a_limit()), testing::ExitedWithCode(0), "every item mapped here");
}

}  // namespace
