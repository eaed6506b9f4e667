#pragma once
// Looks at a file (a stat, an open) that may block in the kernel for as long as its mount is silent
// (a dropped NFS hard mount, an SMB share whose server went away, a USB drive retrying), made so
// that a stop or a time limit still ends the work that waits on one, while the look left behind is
// at most one per file: a second look at a file whose look is in flight waits for it within its
// own bound, and one at a file whose look was left answers at once that the file does not answer.
// The threads a silent mount holds are so bounded by its files, not by the requests that look.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "zo_basics/unless_stopped.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_basics {

// What bounds a look: a stop (acquire ordering, looked at every 100 ms), a time, and the wait a
// look that did not answer names.
struct LookBound {
  const std::atomic<bool>* stop = nullptr;
  std::optional<std::chrono::steady_clock::time_point> until;
  std::chrono::milliseconds within{0};

  // A bound of `within` from now.
  static LookBound for_(std::chrono::milliseconds within);
  // A bound of `stop` alone.
  static LookBound until_stopped(const std::atomic<bool>* stop) { return LookBound{stop, std::nullopt, {}}; }
  bool bounded() const { return stop || until; }
};

// Why a look gave no answer: its stop, or its file did not answer within `waited`.
struct Unanswered {
  bool stopped = false;
  std::chrono::milliseconds waited{0};
};

// cancelled "已停止" for a stop; silent_file_error for a file that did not answer.
zo_contracts::ToolError unanswered_error(const std::filesystem::path& file, const Unanswered& why,
                                         const std::filesystem::path& root = {});

// The bound of the looks this thread makes in its scope (the innermost one), and the first file of
// the scope that did not answer.
class ScopedLookBound {
 public:
  explicit ScopedLookBound(LookBound bound);
  ~ScopedLookBound();
  ScopedLookBound(const ScopedLookBound&) = delete;
  ScopedLookBound& operator=(const ScopedLookBound&) = delete;

  // The first file of the scope whose look was not answered, and why.
  const std::optional<std::pair<std::filesystem::path, Unanswered>>& unanswered() const { return unanswered_; }

 private:
  friend void note_unanswered(const std::filesystem::path& file, const Unanswered& why);
  friend LookBound look_bound();
  LookBound bound_;
  std::optional<std::pair<std::filesystem::path, Unanswered>> unanswered_;
  ScopedLookBound* outer_;
};

// The bound of this thread's innermost scope; none outside every scope.
LookBound look_bound();

namespace detail {

// The one look in flight at a file, shared by its lookers.
struct FileGate;

// Claims `file` for a look of this thread, after the look in flight there has ended (waited for
// within `bound`); the reason instead when the bound passed first, or at once when the look in
// flight was left by its caller.
std::expected<std::shared_ptr<FileGate>, Unanswered> enter_file(const std::filesystem::path& file,
                                                                const LookBound& bound);
// The look in flight at `file` left by its caller, having waited `waited`: later looks answer at
// once until it ends.
void leave_file(const std::shared_ptr<FileGate>& gate, std::chrono::milliseconds waited);
// The claimed look ended: the file is free for the next.
void end_file(const std::shared_ptr<FileGate>& gate);
// Whether `file`'s look in flight was left by its caller: a look without a bound answers at once.
std::optional<Unanswered> left_at(const std::filesystem::path& file);

// Whether this thread is a look's own: a look nested in it is made at once, on it.
bool& in_look();

}  // namespace detail

// Records on this thread's scope that `file` did not answer (the first one is kept).
void note_unanswered(const std::filesystem::path& file, const Unanswered& why);

// `call()` for a look at `file`, bounded by `bound`: its result, or why it gave none. A stop
// already set makes no call. With a bound, the call is made on a thread of its own; past the bound
// the caller goes on without it and the call is left to finish there (it must own all it touches),
// its result dropped. The file is then known not to answer: a later look answers at once, until
// the left call ends. Without a bound the call is made on the caller's thread, as it is when no
// thread can be started. An exception out of the call is thrown to the caller that waited for it.
template <class Call>
std::expected<std::invoke_result_t<Call&>, Unanswered> look_at(const std::filesystem::path& file,
                                                               const LookBound& bound, Call call) {
  using Got = std::invoke_result_t<Call&>;
  using Answer = std::expected<Got, Unanswered>;
  const auto unanswered = [&file](Unanswered why) {
    note_unanswered(file, why);
    return Answer(std::unexpect, why);
  };
  if (detail::in_look()) return Answer(call());
  if (bound.stop && bound.stop->load(std::memory_order_acquire)) return unanswered(Unanswered{true, {}});
  if (!bound.bounded()) {
    if (auto left = detail::left_at(file)) return unanswered(*left);
    return Answer(call());
  }
  auto gate = detail::enter_file(file, bound);
  if (!gate) return unanswered(gate.error());
  auto shared = std::make_shared<detail::Detached<Got>>();
  auto kept = std::make_shared<Call>(std::move(call));
  auto own_call = [kept] {
    detail::in_look() = true;
    return (*kept)();
  };
  const auto started = std::chrono::steady_clock::now();
  if (!detail::detach(shared, std::make_shared<decltype(own_call)>(std::move(own_call)),
                      [gate = *gate] { detail::end_file(gate); })) {
    // No thread to be had: made here, the file claimed meanwhile.
    struct End {
      std::shared_ptr<detail::FileGate> gate;
      ~End() { detail::end_file(gate); }
    } end{*gate};
    return Answer((*kept)());
  }
  auto got = detail::wait_detached(*shared, bound.stop, bound.until);
  if (got) return Answer(std::move(*got));
  const bool stopped = bound.stop && bound.stop->load(std::memory_order_acquire);
  const auto waited = bound.within.count() > 0 ? bound.within
                                               : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - started);
  detail::leave_file(*gate, waited);
  return unanswered(Unanswered{stopped, waited});
}

// The same bounded by this thread's scope (look_bound).
template <class Call>
std::expected<std::invoke_result_t<Call&>, Unanswered> look_at(const std::filesystem::path& file, Call call) {
  return look_at(file, look_bound(), std::move(call));
}

}  // namespace zo_basics
