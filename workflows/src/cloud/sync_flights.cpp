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
struct Flights {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Slot> slots;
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
void leave_if_empty(Flights& f, const std::pair<std::string, std::string>& key) {
  auto at = f.slots.find(key);
  if (at != f.slots.end() && !at->second.running && !at->second.next && at->second.waiting == 0) f.slots.erase(at);
}

}  // namespace

Result<SyncOutcome> CloudClient::sync(const zo_editor::project::Editor& store, std::string_view project_id) const {
  // One sync of a project at a time. A caller that finds one running waits for it, then shares the
  // next one: that starts after the running one ends, so it sees every change made here before any
  // of the callers it serves asked. A wait ends with its sync, when the caller's client has gone,
  // or past its bound in time; past the bound in callers none begins.
  auto& f = flights();
  const auto key = std::make_pair(store.root().string(), std::string(project_id));
  const std::string who = base_ + '\n' + token_;
  const WaitBounds bounds = wait_bounds();
  std::unique_lock lock(f.mutex);
  // Waits until `ready` holds (true), the caller's client has gone or the bound has passed (false);
  // `ready` is asked with the mutex held, and may move the deadline when the flight awaited starts.
  auto wait = [&](auto ready, Clock::time_point& deadline) -> Result<void> {
    for (;;) {
      if (ready()) return {};
      if (zo_basics::caller_gone()) return std::unexpected(ToolError("cancelled", "已停止"));
      const auto now = Clock::now();
      if (now >= deadline)
        return std::unexpected(sync_busy(
            fmt::format("waited {} ms for the sync in progress", std::chrono::duration_cast<std::chrono::milliseconds>(bounds.time).count())));
      f.changed.wait_for(lock, std::min<Clock::duration>(kGoneEvery, deadline - now));
    }
  };
  std::shared_ptr<Flight> mine;
  for (;;) {
    Slot& slot = f.slots[key];
    if (!slot.running) {
      mine = slot.running = std::make_shared<Flight>(Flight{who, 0, true, false, std::nullopt});
      break;
    }
    if (slot.waiting >= bounds.waiters)
      return std::unexpected(sync_busy(fmt::format("{} callers already wait for the sync in progress", slot.waiting)));
    ++slot.waiting;
    auto deadline = Clock::now() + bounds.time;
    if (!slot.next) slot.next = std::make_shared<Flight>(Flight{who, 0, false, false, std::nullopt});
    if (slot.next->client == who) {
      const auto shared = slot.next;
      ++shared->waiters;
      zo_basics::diagnostic("[sync] task={} waits for the sync in progress\n", project_id);
      bool runs = false;  // the shared flight has started: the bound is the time of that sync
      auto waited = wait(
          [&] {
            if (shared->done) return true;
            Slot& now = f.slots[key];
            if (now.running == shared && !shared->started) return true;  // this caller starts it
            if (shared->started && !runs) {
              runs = true;
              deadline = Clock::now() + bounds.time;
            }
            return false;
          },
          deadline);
      --shared->waiters;
      --f.slots[key].waiting;
      if (waited && !shared->done) {
        shared->started = true;
        mine = shared;
        break;
      }
      // The last caller of a flight that has not started takes it away.
      Slot& now = f.slots[key];
      if (!waited && shared->waiters == 0 && now.next == shared) {
        drop(*shared);
        now.next.reset();
        f.changed.notify_all();
      }
      leave_if_empty(f, key);
      if (!waited) return std::unexpected(std::move(waited.error()));
      return *shared->result;
    }
    // The next sync is another sign-in's: let it run, then look again.
    const auto other = slot.next;
    bool runs = false;
    auto waited = wait(
        [&] {
          if (other->started && !runs) {
            runs = true;
            deadline = Clock::now() + bounds.time;
          }
          return other->done;
        },
        deadline);
    --f.slots[key].waiting;
    leave_if_empty(f, key);
    if (!waited) return std::unexpected(std::move(waited.error()));
  }
  lock.unlock();

  // The flight lands however the sync ends (a throw included), and the next one may start.
  struct Landing {
    Flights& f;
    const std::pair<std::string, std::string>& key;
    Flight& mine;
    ~Landing() {
      std::lock_guard relock(f.mutex);
      if (!mine.result)
        mine.result = std::unexpected(ToolError("internal_error", "内部错误").with_details("the sync ended abnormally"));
      mine.done = true;
      Slot& slot = f.slots[key];
      slot.running.reset();
      // The next one runs if a caller still waits for it; left by all, it is dropped.
      if (slot.next && slot.next->waiters > 0) slot.running = std::move(slot.next);
      if (slot.next) drop(*slot.next);
      slot.next.reset();
      leave_if_empty(f, key);
      f.changed.notify_all();
    }
  };
  Result<SyncOutcome> result = std::unexpected(ToolError("internal_error", "内部错误"));
  {
    Landing landing{f, key, *mine};
    result = file_sync::timed_sync(*this, store, project_id);
    std::lock_guard relock(f.mutex);
    mine->result = result;
  }
  return result;
}

}  // namespace zo_workflows::cloud::client
