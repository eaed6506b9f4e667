#pragma once
// Loops split over the cores: the pieces of one range run on a pool of worker threads made for the
// whole process, and on the calling thread, which always takes pieces too. A worker that cannot be
// started (a thread or address-space limit met) leaves the pool smaller; with none at all the loop
// runs on the calling thread alone. Starting a worker is tried again at most every few seconds
// after a failure, and never inside a worker, so no thread but the caller's meets the failure.
//
// Loops may run at the same time from several threads and may nest; each caller waits only for
// the pieces of its own loop.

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

// The worker threads the pool holds now (the calling thread not counted).
std::size_t parallel_workers();

}  // namespace zo_basics
