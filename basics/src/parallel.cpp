// The process's pool of loop workers and the loop that shares its pieces with them.
#include "zo_basics/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace zo_basics {

namespace {

// Past this many workers a loop gains little: the pieces are memory-bound.
constexpr std::size_t kMostWorkers = 31;
// How long after a worker could not be started the pool stays as it is.
constexpr auto kRetryAfter = std::chrono::seconds(5);
// Pieces a thread, when the caller leaves the length to the loop.
constexpr std::size_t kPiecesPerThread = 16;

// One loop: its pieces are taken in order by whoever comes, each counted once it has ended (or
// was passed over after a failure).
struct Loop {
  std::size_t n = 0;
  std::size_t grain = 1;
  std::size_t pieces = 0;
  detail::PieceFn fn = nullptr;
  void* context = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> ended{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable all_ended;
  std::exception_ptr error;

  bool exhausted() const { return next.load(std::memory_order_relaxed) >= pieces; }

  void work() {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= pieces) return;
      if (!failed.load(std::memory_order_relaxed)) {
        const std::size_t begin = i * grain;
        try {
          fn(context, begin, std::min(n, begin + grain));
        } catch (...) {
          std::lock_guard lock(mutex);
          if (!error) error = std::current_exception();
          failed.store(true);
        }
      }
      if (ended.fetch_add(1) + 1 == pieces) {
        std::lock_guard lock(mutex);
        all_ended.notify_all();
      }
    }
  }

  void wait() {
    std::unique_lock lock(mutex);
    all_ended.wait(lock, [&] { return ended.load() == pieces; });
  }
};

// Never freed, and its workers never end: a loop may run on any thread until the process exits.
class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool();
    return *pool;
  }

  // Workers up to the target, unless a start failed a moment ago. Never called by a worker.
  std::size_t grow() {
    std::lock_guard lock(mutex_);
    if (workers_ >= target_ || std::chrono::steady_clock::now() < retry_after_) return workers_;
    while (workers_ < target_) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error& e) {
        retry_after_ = std::chrono::steady_clock::now() + kRetryAfter;
        if (!reported_) {
          reported_ = true;
          std::fprintf(stderr, "parallel loops: cannot start a worker thread (%s): running on %zu of %zu\n", e.what(),
                       workers_, target_);
        }
        break;
      }
      ++workers_;
    }
    if (workers_ == target_) reported_ = false;
    return workers_;
  }

  std::size_t workers() {
    std::lock_guard lock(mutex_);
    return workers_;
  }

  void offer(const std::shared_ptr<Loop>& loop) {
    {
      std::lock_guard lock(mutex_);
      loops_.push_back(loop);
    }
    wake_.notify_all();
  }

  // Takes the loop out of the queue if it is still there.
  void withdraw(const std::shared_ptr<Loop>& loop) {
    std::lock_guard lock(mutex_);
    std::erase(loops_, loop);
  }

  static bool on_worker() { return worker_here; }

 private:
  Pool() {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    target_ = std::min(cores - 1, kMostWorkers);
  }

  void serve() {
    worker_here = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !loops_.empty(); });
      std::shared_ptr<Loop> loop = loops_.front();
      if (loop->exhausted()) {
        loops_.pop_front();
        continue;
      }
      lock.unlock();
      loop->work();
      loop.reset();
      lock.lock();
    }
  }

  static thread_local bool worker_here;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Loop>> loops_;
  std::size_t workers_ = 0;
  std::size_t target_ = 0;
  std::chrono::steady_clock::time_point retry_after_{};
  bool reported_ = false;
};

thread_local bool Pool::worker_here = false;

}  // namespace

namespace detail {

void parallel_for(std::size_t n, std::size_t grain, PieceFn fn, void* context) {
  if (n == 0) return;
  Pool& pool = Pool::get();
  const std::size_t workers = Pool::on_worker() ? pool.workers() : pool.grow();
  if (grain == 0) grain = std::max<std::size_t>(1, n / ((workers + 1) * kPiecesPerThread));
  if (workers == 0 || grain >= n) {
    for (std::size_t begin = 0; begin < n; begin += grain) fn(context, begin, std::min(n, begin + grain));
    return;
  }
  auto loop = std::make_shared<Loop>();
  loop->n = n;
  loop->grain = grain;
  loop->pieces = (n + grain - 1) / grain;
  loop->fn = fn;
  loop->context = context;
  pool.offer(loop);
  loop->work();
  loop->wait();
  pool.withdraw(loop);
  if (loop->error) std::rethrow_exception(loop->error);
}

}  // namespace detail

std::size_t parallel_workers() { return Pool::get().workers(); }

}  // namespace zo_basics
