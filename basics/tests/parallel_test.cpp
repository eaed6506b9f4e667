// Loops split over the loop workers: every index once, whatever the piece length; the first
// exception of a body on the caller; loops from many threads at once and nested ones; and under an
// address-space limit that no thread's stack fits in, a loop that runs on the calling thread alone.
#include "zo_basics/parallel.hpp"

#include "zo_basics/cores.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zo_test/address_space_limit.hpp"

namespace {

// How often each index of [0, n) was visited by one loop, and on which threads.
struct Visits {
  std::vector<std::atomic<int>> counts;
  std::mutex mutex;
  std::set<std::thread::id> threads;

  explicit Visits(std::size_t n) : counts(n) {}

  void run(std::size_t grain) {
    zo_basics::parallel_for(counts.size(), grain, [&](std::size_t begin, std::size_t end) {
      EXPECT_LT(begin, end);
      if (grain) {
        EXPECT_LE(end - begin, grain);
      }
      for (std::size_t i = begin; i < end; ++i) counts[i].fetch_add(1);
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
  }
  bool each_once() const {
    for (const auto& c : counts)
      if (c.load() != 1) return false;
    return true;
  }
};

TEST(ParallelFor, EveryIndexOnceWhateverThePieceLength) {
  struct Row {
    std::size_t n;
    std::size_t grain;
  };
  const Row rows[] = {{0, 0}, {1, 0}, {1000, 0}, {1000, 1}, {1000, 7}, {1000, 999}, {1000, 5000}, {100'000, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.n << " indices, pieces of " << row.grain);
    Visits v(row.n);
    v.run(row.grain);
    EXPECT_TRUE(v.each_once());
  }
}

TEST(ParallelFor, TheFirstExceptionOfABodyReachesTheCaller) {
  std::atomic<int> ran{0};
  try {
    zo_basics::parallel_for(1000, 1, [&](std::size_t begin, std::size_t) {
      ran.fetch_add(1);
      if (begin == 10) throw std::runtime_error("piece 10");
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "piece 10");
  }
  EXPECT_GE(ran.load(), 1);
  // The pool serves on.
  Visits v(500);
  v.run(3);
  EXPECT_TRUE(v.each_once());
}

TEST(ParallelFor, LoopsFromManyThreadsAndNestedLoopsAllEnd) {
  constexpr std::size_t kCallers = 8, kOuter = 64, kInner = 200;
  std::vector<std::atomic<int>> counts(kCallers * kOuter * kInner);
  {
    std::vector<std::jthread> callers;
    for (std::size_t c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        zo_basics::parallel_for(kOuter, 1, [&](std::size_t ob, std::size_t oe) {
          for (std::size_t o = ob; o < oe; ++o) {
            zo_basics::parallel_for(kInner, 0, [&](std::size_t ib, std::size_t ie) {
              for (std::size_t i = ib; i < ie; ++i) counts[(c * kOuter + o) * kInner + i].fetch_add(1);
            });
          }
        });
      });
    }
  }
  for (const auto& n : counts) ASSERT_EQ(n.load(), 1);
}

// A process of its own (the test binary run again for this test alone) whose loops have started no
// worker yet, under an address-space limit `margin` bytes above what it maps: its first loop
// starts no more workers than fit (oneTBB left to itself starts one per processor and ends the
// process where the system refuses one), and every loop runs each index once.
void expect_loops_within(std::uint64_t margin, std::size_t least_workers, std::size_t most_workers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!zo_test::limit_address_space(::getpid(), margin)) std::_Exit(2);
        Visits v(10'000);
        v.run(0);
        v.run(16);
        // Each index twice: once a loop.
        bool twice = true;
        for (const auto& c : v.counts) twice = twice && c.load() == 2;
        const std::size_t workers = zo_basics::parallel_workers();
        if (!twice || workers < least_workers || workers > most_workers || v.threads.size() > workers + 1) std::_Exit(1);
        if (workers == 0 && *v.threads.begin() != std::this_thread::get_id()) std::_Exit(1);
        std::fprintf(stderr, "every piece ran, on %zu workers\n", workers);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "every piece ran");
}

TEST(ParallelFor, UnderALimitLoopsStartNoMoreWorkersThanFit) {
  if (!zo_test::kAddressSpaceLimits) GTEST_SKIP() << zo_test::kNoAddressSpaceLimits;
  const std::uint64_t stack = zo_basics::parallel_worker_stack();
  ASSERT_GE(stack, 1u << 16);
  const std::uint64_t mib = 1 << 20;
  // A worker maps its stack and a malloc arena (64 MiB); 192 MiB stay free beside them.
  const std::uint64_t worker = stack + 4096 + 64 * mib, kept = 192 * mib;
  // One worker where the machine has a second processor to give it, else none.
  const std::size_t one = std::min<std::size_t>(1, zo_basics::usable_cores() - 1);
  {
    SCOPED_TRACE("not a stack's room: the caller runs every piece");
    expect_loops_within(stack / 2, 0, 0);
  }
  {
    // Where oneTBB alone starts a few workers, and the next one's start ends the process.
    SCOPED_TRACE("room for a few stacks, not for the room kept free");
    expect_loops_within(7 * stack / 2, 0, 0);
  }
  {
    SCOPED_TRACE("room for two workers");
    expect_loops_within(kept + 2 * worker + worker / 2, one, 2);
  }
  {
    SCOPED_TRACE("room for twenty");
    expect_loops_within(kept + 20 * worker, one, 20);
  }
}

}  // namespace
