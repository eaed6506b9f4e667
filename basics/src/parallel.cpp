// Loops on oneTBB, its workers all started at once within what the system gives.
#include "zo_basics/parallel.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "zo_basics/cores.hpp"

namespace zo_basics {

namespace {

// Past this many workers a loop gains little: the pieces are memory-bound.
constexpr std::size_t kMostWorkers = 31;
// Pieces a thread, when the caller leaves the length to the loop.
constexpr std::size_t kPiecesPerThread = 16;
// How long the first loop waits for every worker to join it.
constexpr auto kArrival = std::chrono::seconds(5);

// Address space kept free beside the workers: oneTBB's own memory, and what a thread maps while
// glibc makes it a malloc arena (twice an arena's reservation, for a moment).
constexpr std::uint64_t kKeptFree = std::uint64_t{192} << 20;
// What each worker may map besides its stack: its malloc arena's reservation.
constexpr std::uint64_t kArenaReserve = std::uint64_t{64} << 20;

// The address space this process maps now (VmSize); none when it cannot be read.
std::optional<std::uint64_t> mapped_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return std::nullopt;
}

// How many workers with a stack of `stack` bytes fit now, up to `wanted`: all without an
// address-space limit; else those that fit in what is left of it, each with its malloc arena, with
// kKeptFree still free.
std::size_t workers_that_fit(std::size_t wanted, std::uint64_t stack) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const auto mapped = mapped_now();
  if (!mapped || *mapped + kKeptFree >= limit.rlim_cur) return 0;
  const std::uint64_t each = stack + static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + kArenaReserve;
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, (limit.rlim_cur - *mapped - kKeptFree) / each));
}

// oneTBB's workers for this process, started once; never freed, since oneTBB's limit must hold
// until the process exits.
class Workers {
 public:
  static Workers& get() {
    static Workers* workers = new Workers();
    return *workers;
  }
  std::size_t count() const { return count_; }

 private:
  Workers() {
    const std::size_t wanted = std::min(usable_cores(), kMostWorkers + 1) - 1;
    if (wanted == 0) return;
    const std::size_t can = workers_that_fit(wanted, parallel_worker_stack());
    if (can < wanted)
      std::fprintf(stderr, "parallel loops: %zu of %zu worker threads can be had: loops run on %s\n", can, wanted,
                   can == 0 ? "the calling thread alone" : "fewer threads");
    if (can == 0) return;
    limit_ = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, can + 1);
    count_ = arrive(can + 1) - 1;
  }

  // A first loop of `threads` pieces, each of which waits for the others: every worker oneTBB may
  // have comes up now. The threads that joined it, the calling one included.
  static std::size_t arrive(std::size_t threads) {
    std::atomic<std::size_t> joined{0};
    const auto until = std::chrono::steady_clock::now() + kArrival;
    try {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, threads, 1),
          [&](const tbb::blocked_range<std::size_t>&) {
            joined.fetch_add(1);
            while (joined.load() < threads && std::chrono::steady_clock::now() < until)
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
          },
          tbb::simple_partitioner());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "parallel loops: %s\n", e.what());
    }
    return std::max<std::size_t>(1, std::min(joined.load(), threads));
  }

  std::unique_ptr<tbb::global_control> limit_;
  std::size_t count_ = 0;
};

}  // namespace

namespace detail {

void parallel_for(std::size_t n, std::size_t grain, PieceFn fn, void* context) {
  if (n == 0) return;
  const std::size_t workers = Workers::get().count();
  if (grain == 0) grain = std::max<std::size_t>(1, n / ((workers + 1) * kPiecesPerThread));
  if (workers == 0 || grain >= n) {
    for (std::size_t begin = 0; begin < n; begin += grain) fn(context, begin, std::min(n, begin + grain));
    return;
  }
  // The simple partitioner splits down to the grain: every piece is at most that long.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, grain),
      [&](const tbb::blocked_range<std::size_t>& r) { fn(context, r.begin(), r.end()); }, tbb::simple_partitioner());
}

}  // namespace detail

std::size_t prepare_parallel_loops() { return Workers::get().count(); }

std::size_t parallel_workers() { return Workers::get().count(); }

std::size_t parallel_worker_stack() {
  return tbb::global_control::active_value(tbb::global_control::thread_stack_size);
}

}  // namespace zo_basics
