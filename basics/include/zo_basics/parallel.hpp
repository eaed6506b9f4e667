#pragma once
// Loops split over the cores, on oneTBB's pool. oneTBB starts its worker threads when a loop first
// needs them, and a worker starts the next ones itself: a thread the system refuses there (a
// thread or address-space limit met) ends the process, since nothing can catch it on oneTBB's own
// thread. So the workers are started once, all together, and oneTBB is held to that many: all the
// processors' worth without an address-space limit, else as many as fit in what is left of it with
// ample room to spare (each worker's stack and malloc arena counted). None fit: every loop runs on
// the calling thread. This happens at the first loop, or earlier through prepare_parallel_loops
// (the server calls it before it serves, while it is small).
//
// Loops may run at the same time from several threads and may nest.

#include <cstddef>
#include <type_traits>

namespace zo_basics {

namespace detail {
using PieceFn = void (*)(void* context, std::size_t begin, std::size_t end);
void parallel_for(std::size_t n, std::size_t grain, PieceFn fn, void* context);
}  // namespace detail

// Calls body(begin, end) on consecutive pieces of [0, n), each at most `grain` long (0: a length
// chosen from n and the pool, a few pieces a thread), in any order and on any of the threads.
// Returns once every piece has ended. The first exception out of `body` is thrown again here once
// the pieces already begun have ended; the pieces not begun by then are not run.
template <class F>
void parallel_for(std::size_t n, std::size_t grain, F&& body) {
  using Body = std::remove_reference_t<F>;
  detail::parallel_for(
      n, grain, [](void* c, std::size_t b, std::size_t e) { (*static_cast<Body*>(c))(b, e); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// Starts the workers now if no loop has yet; how many there are (the calling thread not counted).
std::size_t prepare_parallel_loops();

// The worker threads loops run on (the calling thread not counted).
std::size_t parallel_workers();

// The stack each worker maps (oneTBB's), in bytes.
std::size_t parallel_worker_stack();

}  // namespace zo_basics
