#pragma once
// A call held as one blocked in the kernel is (a look at a mount that stopped answering): `hold()`
// blocks its caller until `release()`, or for 30 s at most, far past any stop's answer; a test then
// sees whether the work under it waited for the held call.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace zo_test {

class HeldCall {
 public:
  // Blocks the calling thread; called from the seam's hook.
  void hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    ++holding_;
    changed_.notify_all();
    outwaited_ = !changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
    --holding_;
    left_ = true;
    changed_.notify_all();
  }
  // How many calls are held now.
  std::size_t holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  // Sets `stop` once a call is held.
  void stop_when_held(std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
    stop.store(true, std::memory_order_release);
  }
  // Lets the held call go and waits until it has left; true when the work did not outwait it.
  bool release() {
    std::unique_lock lock(mutex_);
    const bool in_time = !outwaited_;
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return left_; });
    return in_time;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false, left_ = false, outwaited_ = false;
  std::size_t holding_ = 0;
};

}  // namespace zo_test
