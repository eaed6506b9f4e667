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
#include <mutex>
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
// within `bound`); the reason instead when the bound passed first (the look in flight is then
// taken as left), or at once when the look in flight was left by its caller.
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

// A run of looks made on one thread of its own (looks_within), and the file it is at, for its
// caller to leave should it go on without the run.
struct LookRun {
  std::mutex mutex;
  LookBound bound;
  std::optional<std::filesystem::path> file;  // the file it waits for or looks at
  std::shared_ptr<FileGate> gate;             // claimed while it looks at `file`
  bool left = false;                          // its caller went on
  std::chrono::milliseconds waited{0};
};
// The run this thread makes, if it makes one.
std::shared_ptr<LookRun>& look_run();
// The run's look at `file` claims the file in place (true), or is nested in one it makes (false).
std::expected<bool, Unanswered> enter_run(LookRun& run, const std::filesystem::path& file);
// The run's claimed look ended.
void end_run(LookRun& run);
// The run's caller goes on without it, having waited `waited`: the file it is at is left (later
// looks at it answer at once), its later looks answer at once too; that file, if it is at one.
std::optional<std::filesystem::path> leave_run(LookRun& run, std::chrono::milliseconds waited);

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
  if (const auto& run = detail::look_run()) {
    auto entered = detail::enter_run(*run, file);
    if (!entered) return unanswered(entered.error());
    struct End {
      detail::LookRun* run;
      ~End() {
        if (run) detail::end_run(*run);
      }
    } end{*entered ? run.get() : nullptr};
    return Answer(call());
  }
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

// `looks()` (looks at many files) on one thread of its own, each of its look_at calls made there,
// in place, bounded by `bound` and claiming its file as a look of its own would: its result, or the
// first file that did not answer and why. Past the bound the caller goes on without it: the file it
// is at is left, as a look's own thread is, and the run goes on to its end, its later looks
// answered at once and its result dropped; it must own all it touches. The threads it leaves so are
// one a held file, however many files it looks at.
template <class Looks>
auto looks_within(const LookBound& bound, Looks looks)
    -> std::expected<std::invoke_result_t<Looks&>, std::pair<std::filesystem::path, Unanswered>> {
  using Got = std::invoke_result_t<Looks&>;
  using Unanswered_ = std::pair<std::filesystem::path, Unanswered>;
  using Answer = std::expected<Got, Unanswered_>;
  auto kept = std::make_shared<Looks>(std::move(looks));
  const auto answer = [](Got got, const std::optional<Unanswered_>& unanswered) {
    if (unanswered) return Answer(std::unexpect, *unanswered);
    return Answer(std::move(got));
  };
  auto run = std::make_shared<detail::LookRun>();
  run->bound = bound;
  auto own_call = [kept, run] {
    detail::look_run() = run;
    const ScopedLookBound scope(run->bound);
    struct End {
      ~End() { detail::look_run().reset(); }
    } end;
    Got got = (*kept)();
    return std::pair<Got, std::optional<Unanswered_>>(std::move(got), scope.unanswered());
  };
  using Made = std::invoke_result_t<decltype(own_call)&>;
  auto shared = std::make_shared<detail::Detached<Made>>();
  const auto started = std::chrono::steady_clock::now();
  if (!detail::detach(shared, std::make_shared<decltype(own_call)>(std::move(own_call)), [] {})) {
    // No thread to be had: the looks made here, each on a thread of its own.
    const ScopedLookBound scope(bound);
    Got got = (*kept)();
    return answer(std::move(got), scope.unanswered());
  }
  auto made = detail::wait_detached(*shared, bound.stop, bound.until);
  if (made) return answer(std::move(made->first), made->second);
  const bool stopped = bound.stop && bound.stop->load(std::memory_order_acquire);
  const auto waited = bound.within.count() > 0 ? bound.within
                                               : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - started);
  const auto file = detail::leave_run(*run, waited);
  const Unanswered why{stopped, waited};
  if (file) note_unanswered(*file, why);
  return Answer(std::unexpect, Unanswered_(file.value_or(std::filesystem::path()), why));
}

// The same bounded by this thread's scope (look_bound).
template <class Call>
std::expected<std::invoke_result_t<Call&>, Unanswered> look_at(const std::filesystem::path& file, Call call) {
  return look_at(file, look_bound(), std::move(call));
}

}  // namespace zo_basics
