#pragma once
// The client that the work on this thread is done for: whether it has gone (closed its connection).
// A request handler names its client's flag for the length of its work; code far below it (a wait
// on another's work) asks whether anyone still wants the answer. Threads started for the work do
// not inherit it: a run that outlives its request is nobody's.

#include <atomic>
#include <memory>

namespace zo_basics {

using GoneFlag = std::shared_ptr<const std::atomic<bool>>;

// The flag of this thread's client; null when none was named (then the client never goes).
GoneFlag caller_flag();

// Whether this thread's client has gone.
bool caller_gone();

// Names `flag` as this thread's client for the scope; the one named before comes back at its end.
class ScopedCaller {
 public:
  explicit ScopedCaller(GoneFlag flag);
  ~ScopedCaller();
  ScopedCaller(const ScopedCaller&) = delete;
  ScopedCaller& operator=(const ScopedCaller&) = delete;

 private:
  GoneFlag flag_;
  const GoneFlag* previous_;
};

}  // namespace zo_basics
