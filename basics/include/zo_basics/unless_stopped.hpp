#pragma once
// A call that may block in the kernel for as long as a mount is silent (a dropped NFS hard mount, an
// SMB share whose server went away, a USB drive retrying a bad sector), made so that a stop still
// ends the work that waits on it, and a caller with a time limit answers within it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace zo_basics {

namespace detail {

// A call made on a thread of its own: its result or its exception, once it has ended.
template <class Got>
struct Detached {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<Got> got;
  std::exception_ptr thrown;
};

// `(*call)()` on a thread of its own, `then()` there once it has ended; false when no thread could
// be started (nothing is called then).
template <class Got, class Call, class Then>
bool detach(const std::shared_ptr<Detached<Got>>& shared, const std::shared_ptr<Call>& call, Then then) {
  try {
    std::thread([shared, call, then = std::move(then)]() mutable {
      std::optional<Got> got;
      std::exception_ptr thrown;
      try {
        got.emplace((*call)());
      } catch (...) {
        // Passed to the caller, as if the call had been made on its thread; dropped when it went on.
        thrown = std::current_exception();
      }
      {
        std::lock_guard lock(shared->mutex);
        shared->got = std::move(got);
        shared->thrown = std::move(thrown);
        shared->finished = true;
        shared->done.notify_all();
      }
      then();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Waits for the detached call until `stop` is set (looked at every 100 ms, acquire ordering) or
// `until` has passed; its result (its exception thrown again), or absent then.
template <class Got>
std::optional<Got> wait_detached(Detached<Got>& shared, const std::atomic<bool>* stop,
                                 std::optional<std::chrono::steady_clock::time_point> until) {
  constexpr auto kLook = std::chrono::milliseconds(100);
  std::unique_lock lock(shared.mutex);
  while (!shared.finished) {
    const auto now = std::chrono::steady_clock::now();
    if ((stop && stop->load(std::memory_order_acquire)) || (until && now >= *until)) return std::nullopt;
    shared.done.wait_for(lock, until ? std::min<std::chrono::steady_clock::duration>(kLook, *until - now) : kLook);
  }
  if (shared.thrown) std::rethrow_exception(shared.thrown);
  return std::move(shared.got);
}

}  // namespace detail

// `call(own_stop)` on a thread of its own; its result, or absent once `stop` is set (looked at
// every 100 ms, acquire ordering) or `until` has passed before the call is done. A stop already set
// makes no call. The caller then
// goes on without it: the call is left to finish on its thread and its result, whenever it comes,
// is dropped. `own_stop` is set then, for the call to end at its next look, and is the only stop
// the call may read: `call` must own everything it touches (captured by value or shared), since it
// may outlive the caller. Without a stop and a time the call is made on the caller's thread, and so
// it is when no thread can be started.
template <class Call>
std::optional<std::invoke_result_t<Call&, const std::atomic<bool>&>> unless_stopped(
    const std::atomic<bool>* stop, std::optional<std::chrono::steady_clock::time_point> until, Call call) {
  using Got = std::invoke_result_t<Call&, const std::atomic<bool>&>;
  auto own_stop = std::make_shared<std::atomic<bool>>(false);
  if (!stop && !until) return std::optional<Got>(call(*own_stop));
  // A stop set before the call makes none: a thread started for it could end before the first look.
  if (stop && stop->load(std::memory_order_acquire)) return std::nullopt;
  // Kept whole for the caller's thread should no thread start.
  auto kept = std::make_shared<Call>(std::move(call));
  auto shared = std::make_shared<detail::Detached<Got>>();
  auto own_call = [kept, own_stop] { return (*kept)(*own_stop); };
  if (!detail::detach(shared, std::make_shared<decltype(own_call)>(std::move(own_call)), [] {}))
    return std::optional<Got>((*kept)(stop ? *stop : *own_stop));
  auto got = detail::wait_detached(*shared, stop, until);
  if (!got) own_stop->store(true, std::memory_order_release);
  return got;
}

// The same without a time: only `stop` ends the wait.
template <class Call>
std::optional<std::invoke_result_t<Call&, const std::atomic<bool>&>> unless_stopped(const std::atomic<bool>* stop,
                                                                                    Call call) {
  return unless_stopped(stop, std::nullopt, std::move(call));
}

}  // namespace zo_basics
