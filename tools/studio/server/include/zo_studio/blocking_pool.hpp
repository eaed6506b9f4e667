#pragma once
// The pool for blocking work (runs, and the slow calls a handler waits for), apart from the I/O
// threads. It grows by one thread whenever a job arrives and no thread is idle, up to a large cap,
// so a long run never keeps a waiting handler's job queued; idle threads end after a while.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "zo_contracts/tool_error.hpp"

namespace zo_studio {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job and returns at once: true. Once shutdown() has begun the job is refused: false,
  // and it is destroyed unrun before post returns, so a caller that owes an answer (a reply, a
  // run to finish) gives it itself. A job that throws is a bug of the job: the exception is
  // swallowed here so the thread survives, the job's own guard is what reports it.
  [[nodiscard]] bool post(std::move_only_function<void()> job);

  // Stops taking jobs and waits until every queued and running job has ended.
  void shutdown();

  std::size_t threads() const;

 private:
  void worker();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process's pool.
BlockingPool& blocking_pool();

// The answer for work the pool refused: server_stopping (503).
zo_contracts::ToolError server_stopping();

}  // namespace zo_studio
