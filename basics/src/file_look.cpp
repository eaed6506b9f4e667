/*
 * Lets one look at a time into a file, and makes looks at a file that does not answer fail fast
 * instead of piling up. enter_file puts a gate for the path into a process-wide table; others with
 * the same path wait until end_file removes it, or until their bound or stop flag ends the wait.
 * Once a gate is marked left, newcomers get Unanswered at once until end_file. A LookRun holds at
 * most one gate: end_run gives it back, while leave_run marks the run so that its caller can go on
 * without the look.
 */
#include "zo_basics/file_look.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "zo_basics/data_path.hpp"

namespace zo_basics {

namespace fs = std::filesystem;

struct detail::FileGate {
  fs::path file;
  bool left = false;  // guarded by the table's mutex
  std::chrono::milliseconds waited{0};
};

namespace {

// The looks in flight, one a file. Never destroyed: a left look may end while the process exits.
struct Gates {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<fs::path, std::shared_ptr<detail::FileGate>> calls;
};

Gates& gates() {
  static Gates* table = new Gates;
  return *table;
}

thread_local ScopedLookBound* innermost = nullptr;

}  // namespace

LookBound LookBound::for_(std::chrono::milliseconds within) {
  return LookBound{nullptr, std::chrono::steady_clock::now() + within, within};
}

zo_contracts::ToolError unanswered_error(const fs::path& file, const Unanswered& why, const fs::path& root) {
  if (why.stopped) return zo_contracts::ToolError("cancelled", "已停止");
  return silent_file_error(file, why.waited, root);
}

ScopedLookBound::ScopedLookBound(LookBound bound) : bound_(bound), outer_(innermost) { innermost = this; }

ScopedLookBound::~ScopedLookBound() { innermost = outer_; }

LookBound look_bound() { return innermost ? innermost->bound_ : LookBound{}; }

// Keeps only the first unanswered file of the innermost bound on this thread; without a bound the
// note is dropped.
void note_unanswered(const fs::path& file, const Unanswered& why) {
  if (innermost && !innermost->unanswered_) innermost->unanswered_.emplace(file, why);
}

namespace detail {

bool& in_look() {
  thread_local bool inside = false;
  return inside;
}

std::expected<std::shared_ptr<FileGate>, Unanswered> enter_file(const fs::path& file, const LookBound& bound) {
  constexpr auto kLook = std::chrono::milliseconds(100);
  Gates& g = gates();
  std::unique_lock lock(g.mutex);
  for (;;) {
    auto it = g.calls.find(file);
    if (it == g.calls.end()) {
      auto gate = std::make_shared<FileGate>(FileGate{file});
      g.calls.emplace(file, gate);
      return gate;
    }
    if (it->second->left) return std::unexpected(Unanswered{false, it->second->waited});
    const auto now = std::chrono::steady_clock::now();
    if (bound.stop && bound.stop->load(std::memory_order_acquire)) return std::unexpected(Unanswered{true, {}});
    if (bound.until && now >= *bound.until) {
      // Not answered within this look's bound either: later looks answer at once.
      it->second->left = true;
      it->second->waited = bound.within;
      g.changed.notify_all();
      return std::unexpected(Unanswered{false, bound.within});
    }
    // Setting the stop flag wakes nobody, so the wait is cut into slices of at most 100 ms; with
    // 30 ms left of the bound it waits 30.
    g.changed.wait_for(lock,
                       bound.until ? std::min<std::chrono::steady_clock::duration>(kLook, *bound.until - now) : kLook);
  }
}

void leave_file(const std::shared_ptr<FileGate>& gate, std::chrono::milliseconds waited) {
  Gates& g = gates();
  {
    std::lock_guard lock(g.mutex);
    gate->left = true;
    gate->waited = waited;
  }
  g.changed.notify_all();
}

void end_file(const std::shared_ptr<FileGate>& gate) {
  Gates& g = gates();
  {
    std::lock_guard lock(g.mutex);
    // Compares the gate as well as the path, so a repeated end cannot remove a later look's entry.
    if (auto it = g.calls.find(gate->file); it != g.calls.end() && it->second == gate) g.calls.erase(it);
  }
  g.changed.notify_all();
}

std::shared_ptr<LookRun>& look_run() {
  thread_local std::shared_ptr<LookRun> run;
  return run;
}

std::expected<bool, Unanswered> enter_run(LookRun& run, const fs::path& file) {
  {
    std::lock_guard lock(run.mutex);
    if (run.left) return std::unexpected(Unanswered{false, run.waited});
    // The run already holds a gate: no second one is taken, and false tells the caller that this
    // call entered nothing.
    if (run.gate) return false;
    run.file = file;
  }
  // Waits without run.mutex held, so leave_run can mark the run meanwhile; the second check of
  // run.left below catches that.
  auto gate = enter_file(file, run.bound);
  std::lock_guard lock(run.mutex);
  // Kept on a failure, for a caller that goes on meanwhile to name.
  if (!gate) return std::unexpected(gate.error());
  if (run.left) {
    // Its caller went on while it waited for the file.
    end_file(*gate);
    run.file.reset();
    return std::unexpected(Unanswered{false, run.waited});
  }
  run.gate = std::move(*gate);
  return true;
}

void end_run(LookRun& run) {
  std::shared_ptr<FileGate> gate;
  {
    std::lock_guard lock(run.mutex);
    gate = std::exchange(run.gate, nullptr);
    run.file.reset();
  }
  if (gate) end_file(gate);
}

// Takes the table's mutex while holding run.mutex, so nothing may take the two in the reverse
// order. Returns the file being waited for or looked at, if there is one.
std::optional<fs::path> leave_run(LookRun& run, std::chrono::milliseconds waited) {
  std::lock_guard lock(run.mutex);
  run.left = true;
  run.waited = waited;
  if (run.gate) leave_file(run.gate, waited);
  return run.file;
}

std::optional<Unanswered> left_at(const fs::path& file) {
  Gates& g = gates();
  std::lock_guard lock(g.mutex);
  auto it = g.calls.find(file);
  if (it == g.calls.end() || !it->second->left) return std::nullopt;
  return Unanswered{false, it->second->waited};
}

}  // namespace detail

}  // namespace zo_basics
