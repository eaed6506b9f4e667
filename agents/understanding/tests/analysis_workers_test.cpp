#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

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
  std::latch last_done(1);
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
    auto out = parallel_map(std::span<const int>(items), [] { return 0; }, [](int&, std::size_t, const int& item) {
      if (item == 3) throw std::runtime_error("boom");
      return item;
    });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "internal_error");
    EXPECT_EQ(out.error().details, "boom");
  }
}

}  // namespace
