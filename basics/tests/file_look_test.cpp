#include "zo_basics/file_look.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A call held until its promise is kept, as a look at a mount that stopped answering is.
struct Held {
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  std::atomic<int> calls{0};

  // The held call: counts itself, then waits for `go`.
  int operator()() {
    calls.fetch_add(1);
    gone.wait();
    return 1;
  }
};

// A look at `file` in flight on a thread of the test, held until `held->go`; once it has begun.
std::future<std::expected<int, zo_basics::Unanswered>> held_look(const std::filesystem::path& file,
                                                                 const std::shared_ptr<Held>& held) {
  auto look = std::async(std::launch::async, [file, held] {
    return zo_basics::look_at(file, zo_basics::LookBound::for_(1h), [held] { return (*held)(); });
  });
  while (held->calls.load() == 0) std::this_thread::sleep_for(1ms);
  return look;
}

// A look held past its caller's bound leaves one call behind its file: later looks at the file
// answer at once with the first one's wait and make no call, a look at another file is made, and
// once the held call ends the file is looked at again.
TEST(FileLook, AHeldLookLeavesOneCallBehindItsFile) {
  const std::filesystem::path file = "/held/a.mov", other = "/held/b.mov";
  auto held = std::make_shared<Held>();
  auto look = [held] { return (*held)(); };
  auto first = zo_basics::look_at(file, zo_basics::LookBound::for_(50ms), look);
  ASSERT_FALSE(first.has_value());
  EXPECT_FALSE(first.error().stopped);
  EXPECT_EQ(first.error().waited, 50ms);
  for (int i = 0; i < 60; ++i) {
    auto again = zo_basics::look_at(file, zo_basics::LookBound::for_(1h), look);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().waited, 50ms);
    // Without a bound too: no call that would hold its caller.
    auto unbounded = zo_basics::look_at(file, zo_basics::LookBound{}, look);
    EXPECT_FALSE(unbounded.has_value());
  }
  EXPECT_EQ(held->calls.load(), 1);
  EXPECT_EQ(zo_basics::look_at(other, zo_basics::LookBound::for_(1h), [] { return 2; }).value_or(0), 2);
  // A scope's looks name the first file that did not answer.
  {
    const zo_basics::ScopedLookBound bound(zo_basics::LookBound::for_(1h));
    EXPECT_FALSE(zo_basics::look_at(file, look).has_value());
    ASSERT_TRUE(bound.unanswered().has_value());
    EXPECT_EQ(bound.unanswered()->first, file);
  }
  held->go.set_value();
  bool answered = false;
  for (int i = 0; i < 3000 && !answered; ++i) {
    answered = zo_basics::look_at(file, zo_basics::LookBound::for_(1h), [] { return 3; }).value_or(0) == 3;
    if (!answered) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(answered);
}

// A look at a file whose look is in flight, not yet left, waits for it and then makes its own;
// a stop ends that wait as stopped, and its own bound as not answered.
TEST(FileLook, ASecondLookWaitsForTheOneInFlight) {
  const std::filesystem::path file = "/held/c.mov";
  auto held = std::make_shared<Held>();
  auto first = held_look(file, held);
  std::atomic<bool> stop{false};
  auto stopped = std::async(std::launch::async, [&] {
    return zo_basics::look_at(file, zo_basics::LookBound::until_stopped(&stop), [] { return 2; });
  });
  stop.store(true);
  auto was_stopped = stopped.get();
  ASSERT_FALSE(was_stopped.has_value());
  EXPECT_TRUE(was_stopped.error().stopped);
  auto second = std::async(std::launch::async, [&] {
    return zo_basics::look_at(file, zo_basics::LookBound::for_(1h), [] { return 2; });
  });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "did not wait for the look in flight";
  held->go.set_value();
  EXPECT_EQ(first.get().value_or(0), 1);
  EXPECT_EQ(second.get().value_or(0), 2);

  // A look whose own bound passes while it waits takes the one in flight as left: later looks
  // answer at once.
  auto again = std::make_shared<Held>();
  auto owner = held_look(file, again);
  auto waiter = zo_basics::look_at(file, zo_basics::LookBound::for_(50ms), [] { return 2; });
  ASSERT_FALSE(waiter.has_value());
  EXPECT_EQ(waiter.error().waited, 50ms);
  auto later = zo_basics::look_at(file, zo_basics::LookBound::for_(1h), [] { return 2; });
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().waited, 50ms);
  again->go.set_value();
  EXPECT_EQ(owner.get().value_or(0), 1);
}

}  // namespace
