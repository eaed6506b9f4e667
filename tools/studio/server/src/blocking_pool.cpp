#include "zo_studio/blocking_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "zo_basics/memory_reserve.hpp"

namespace zo_studio {

namespace {
constexpr auto kKeepAlive = std::chrono::seconds(10);
}

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

namespace {
// Set on the pool's own threads.
thread_local const BlockingPool* worker_of = nullptr;
}  // namespace

zo_contracts::Result<void> BlockingPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job = nullptr;  // what it holds goes before the caller answers for it
    return std::unexpected(server_stopping());
  }
  const std::uint64_t id = next_id_++;
  queue_.push_back({id, std::move(job)});
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    lock.unlock();
    wake_.notify_one();
    return {};
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] {
      worker_of = this;
      worker();
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "blocking pool: cannot start a thread: %s\n", e.what());
    lock.lock();
    if (--threads_ == 0) done_.notify_all();
    auto mine = std::ranges::find(queue_, id, &Queued::first);
    // Taken meanwhile by a thread that became idle, or posted by a job of the pool, whose thread
    // takes it next: it runs after all.
    if (mine == queue_.end() || worker_of == this) return {};
    std::move_only_function<void()> refused = std::move(mine->second);
    queue_.erase(mine);
    lock.unlock();
    refused = nullptr;
    return std::unexpected(zo_contracts::thread_start_error("a thread of the blocking pool", e));
  }
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, kKeepAlive, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for too long
      continue;
    }
    auto job = std::move(queue_.front().second);
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      std::fprintf(stderr, "blocking pool: a job ended with an exception\n");
    }
    job = nullptr;
    zo_basics::refill_memory_reserve();  // what a job that met a shortage had given back
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) done_.notify_all();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  done_.wait(lock, [this] { return threads_ == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

BlockingPool& blocking_pool() {
  static BlockingPool pool;
  return pool;
}

zo_contracts::ToolError server_stopping() {
  return zo_contracts::ToolError("server_stopping", "服务正在关闭，这个请求没有执行");
}

}  // namespace zo_studio
