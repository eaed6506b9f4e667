#include "zo_basics/unless_stopped.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace {

// A stop set before the call ends it at once and makes no call, however fast the call would have
// been: its result never stands in for the stop.
TEST(UnlessStopped, AStopSetBeforeTheCallMakesNone) {
  std::atomic<bool> stop{true};
  for (const bool with_time : {false, true}) {
    SCOPED_TRACE(with_time ? "with a time" : "without a time");
    auto made = std::make_shared<std::promise<void>>();
    auto was_made = made->get_future();
    auto until = with_time ? std::optional(std::chrono::steady_clock::now() + std::chrono::hours(1)) : std::nullopt;
    auto got = zo_basics::unless_stopped(&stop, until, [made](const std::atomic<bool>&) {
      made->set_value();
      return 1;
    });
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(was_made.wait_for(std::chrono::seconds(1)), std::future_status::timeout) << "the call was made";
  }
}

}  // namespace
