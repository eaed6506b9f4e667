#pragma once
// The pool for blocking work (runs, and the slow calls a handler waits for), apart from the I/O
// threads. It grows by one thread whenever a job arrives and no thread is idle, up to a large cap,
// so a long run never keeps a waiting handler's job queued; idle threads end after a while. A job
// for which no thread can be had (a thread or address-space limit met) is refused, never run on the
// thread that posts it, which may be an I/O thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "zo_contracts/tool_error.hpp"

namespace zo_studio {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job and returns at once. The job is refused, and destroyed unrun before post returns,
  // once shutdown() has begun (server_stopping) and when no thread is idle and none can be started
  // (resource_exhausted, naming the thread and the limit met); the caller that owes an answer (a
  // reply, a run to finish) gives it itself with that error. A job posted by a job of the pool
  // waits for that thread instead, which is free once the posting job ends. A job that throws is a
  // bug of the job: the exception is swallowed here so the thread survives, the job's own guard is
  // what reports it.
  [[nodiscard]] zo_contracts::Result<void> post(std::move_only_function<void()> job);

  // Stops taking jobs and waits until every queued and running job has ended.
  void shutdown();

  std::size_t threads() const;

 private:
  void worker();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Each job with an id of its own, so that a job refused after all can be taken out again.
  using Queued = std::pair<std::uint64_t, std::move_only_function<void()>>;
  std::deque<Queued> queue_;
  std::uint64_t next_id_ = 0;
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
