// One sync of a project at a time: CloudClient::sync, its callers' waits for the sync in progress
// and their share of the next one.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "sync.hpp"
#include "zo_basics/caller.hpp"
#include "zo_basics/diagnostic.hpp"

namespace zo_workflows::cloud::client {

using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

using file_sync::Clock;

// The syncs of each project (data root, id): the one that runs and the one that waits to start.
// The next one is run by whichever of its callers is still waiting when the running one lands; one
// that none waits for any more is dropped.
struct Flight {
  std::string client;  // the service and sign-in it syncs with
  std::size_t waiters = 0;  // callers waiting for it to start or to end
  bool started = false;
  bool done = false;
  std::optional<Result<SyncOutcome>> result;
};
struct Slot {
  std::shared_ptr<Flight> running, next;
  std::size_t waiting = 0;  // callers waiting, whatever for
};
// A project's slot: its data root and id.
using Key = std::pair<std::string, std::string>;
struct Flights {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<Key, Slot> slots;
};
Flights& flights() {
  static Flights f;
  return f;
}

// How often a waiter looks whether its client has gone.
constexpr std::chrono::milliseconds kGoneEvery{100};

ToolError sync_busy(std::string details) {
  return ToolError("cloud_unavailable", "这个项目的云端同步正忙，请稍后再试").with_details(std::move(details));
}

// With the flights' mutex held: a flight that none of its callers waits for any more ends unrun, so
// that a caller waiting for it to make way looks again.
void drop(Flight& flight) {
  flight.done = true;
  flight.result = std::unexpected(ToolError("cancelled", "已停止"));
}

// With the flights' mutex held: leaves the slot when nothing runs, waits or is due in it.
void leave_if_empty(Flights& f, const Key& key) {
  auto at = f.slots.find(key);
  if (at != f.slots.end() && !at->second.running && !at->second.next && at->second.waiting == 0) f.slots.erase(at);
}

// The one wait of a caller on a flight of its project, the flights' mutex held through `lock`: until
// the flight has landed or, when `may_start`, until it is the project's running flight and nobody
// has started it yet (this caller starts it). It ends too when the caller's client has gone
// (`cancelled`) or past the bound in time, counted from the wait's start and again from the
// flight's start, so that the caller waits at most one sync more than its own.
Result<void> wait_for(Flights& f, std::unique_lock<std::mutex>& lock, const Key& key, const Flight& flight,
                      bool may_start, const WaitBounds& bounds) {
  auto deadline = Clock::now() + bounds.time;
  bool started = flight.started;
  for (;;) {
    if (flight.done) return {};
    if (may_start && !flight.started && f.slots[key].running.get() == &flight) return {};
    if (flight.started && !started) {
      started = true;
      deadline = Clock::now() + bounds.time;
    }
    if (zo_basics::caller_gone()) return std::unexpected(ToolError("cancelled", "已停止"));
    const auto now = Clock::now();
    if (now >= deadline)
      return std::unexpected(sync_busy(fmt::format(
          "waited {} ms for the sync in progress",
          std::chrono::duration_cast<std::chrono::milliseconds>(bounds.time).count())));
    f.changed.wait_for(lock, std::min<Clock::duration>(kGoneEvery, deadline - now));
  }
}

// What a caller's turn in its project's slot came to: the flight it runs, or the end of the one it
// shared with other callers (its result, or why the caller gave up waiting).
struct Boarding {
  std::shared_ptr<Flight> runs;
  std::optional<Result<SyncOutcome>> shared;
};

// With the flights' mutex held through `lock`: the caller's turn. It runs the sync when none runs;
// otherwise it shares the next one of its sign-in (waiting for it to start or land), or lets
// another sign-in's next one run first and looks again. Past the bound in callers, none begins.
Boarding board(Flights& f, std::unique_lock<std::mutex>& lock, const Key& key, const std::string& who,
               const WaitBounds& bounds, std::string_view project_id) {
  for (;;) {
    Slot& slot = f.slots[key];
    if (!slot.running) {
      slot.running = std::make_shared<Flight>(Flight{who, 0, true, false, std::nullopt});
      return {slot.running, std::nullopt};
    }
    if (slot.waiting >= bounds.waiters)
      return {nullptr, std::unexpected(sync_busy(
                           fmt::format("{} callers already wait for the sync in progress", slot.waiting)))};
    ++slot.waiting;
    if (!slot.next) slot.next = std::make_shared<Flight>(Flight{who, 0, false, false, std::nullopt});
    const auto next = slot.next;
    if (next->client != who) {
      // The next sync is another sign-in's: let it run, then look again.
      auto waited = wait_for(f, lock, key, *next, false, bounds);
      --f.slots[key].waiting;
      leave_if_empty(f, key);
      if (!waited) return {nullptr, std::unexpected(std::move(waited.error()))};
      continue;
    }
    ++next->waiters;
    zo_basics::diagnostic("[sync] task={} waits for the sync in progress\n", project_id);
    auto waited = wait_for(f, lock, key, *next, true, bounds);
    --next->waiters;
    --f.slots[key].waiting;
    if (waited && !next->done) {
      next->started = true;
      return {next, std::nullopt};
    }
    // The last caller of a flight that has not started takes it away.
    Slot& now = f.slots[key];
    if (!waited && next->waiters == 0 && now.next == next) {
      drop(*next);
      now.next.reset();
      f.changed.notify_all();
    }
    leave_if_empty(f, key);
    if (!waited) return {nullptr, std::unexpected(std::move(waited.error()))};
    return {nullptr, *next->result};
  }
}

// The flight lands however the sync ends (a throw included), and the next one may start: it runs if
// a caller still waits for it; left by all, it is dropped.
struct Landing {
  Flights& f;
  const Key& key;
  Flight& mine;
  ~Landing() {
    std::lock_guard relock(f.mutex);
    if (!mine.result)
      mine.result = std::unexpected(ToolError("internal_error", "内部错误").with_details("the sync ended abnormally"));
    mine.done = true;
    Slot& slot = f.slots[key];
    slot.running.reset();
    if (slot.next && slot.next->waiters > 0) slot.running = std::move(slot.next);
    if (slot.next) drop(*slot.next);
    slot.next.reset();
    leave_if_empty(f, key);
    f.changed.notify_all();
  }
};

}  // namespace

namespace {

// The sync of `mine`, the caller's flight, landed however it ends.
Result<SyncOutcome> fly(Flights& f, const Key& key, const std::shared_ptr<Flight>& mine, const CloudClient& client,
                        const zo_editor::project::Editor& store, std::string_view project_id) {
  Result<SyncOutcome> result = std::unexpected(ToolError("internal_error", "内部错误"));
  {
    Landing landing{f, key, *mine};
    result = file_sync::timed_sync(client, store, project_id);
    std::lock_guard relock(f.mutex);
    mine->result = result;
  }
  return result;
}

}  // namespace

Result<SyncOutcome> CloudClient::sync(const zo_editor::project::Editor& store, std::string_view project_id) const {
  // One sync of a project at a time. A caller that finds one running waits for it, then shares the
  // next one: that starts after the running one ends, so it sees every change made here before any
  // of the callers it serves asked.
  auto& f = flights();
  const Key key{store.root().string(), std::string(project_id)};
  std::shared_ptr<Flight> mine;
  {
    std::unique_lock lock(f.mutex);
    Boarding boarding = board(f, lock, key, base_ + '\n' + token_, wait_bounds(), project_id);
    if (!boarding.runs) return std::move(*boarding.shared);
    mine = std::move(boarding.runs);
  }
  return fly(f, key, mine, *this, store, project_id);
}

std::optional<Result<SyncOutcome>> CloudClient::sync_unless_running(const zo_editor::project::Editor& store,
                                                                    std::string_view project_id) const {
  auto& f = flights();
  const Key key{store.root().string(), std::string(project_id)};
  std::shared_ptr<Flight> mine;
  {
    std::unique_lock lock(f.mutex);
    // Whoever's sync it is, it is writing or about to write the project's files.
    if (auto at = f.slots.find(key); at != f.slots.end() && at->second.running) return std::nullopt;
    // None runs: the caller starts its own at once.
    Boarding boarding = board(f, lock, key, base_ + '\n' + token_, wait_bounds(), project_id);
    if (!boarding.runs) return std::move(*boarding.shared);
    mine = std::move(boarding.runs);
  }
  return fly(f, key, mine, *this, store, project_id);
}

}  // namespace zo_workflows::cloud::client
