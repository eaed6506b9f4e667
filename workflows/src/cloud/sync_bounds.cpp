// The bounds of the project file sync: what one round and one sync may send, how long and how many
// callers may wait for a project's sync, and what one reply may write.
#include "sync_bounds.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "zo_workflows/cloud/client.hpp"

namespace zo_workflows::cloud::client {

using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

// The bounds in force (ScopedSendBounds changes them for a test).
std::atomic<std::size_t> round_send_bound{SendBounds{}.round};
std::atomic<std::size_t> sync_send_bound{SendBounds{}.sync};

// The bounds in force (ScopedWaitBounds changes them for a test).
std::atomic<std::int64_t> sync_wait_ms{WaitBounds{}.time.count()};
std::atomic<std::size_t> sync_waiters{WaitBounds{}.waiters};

}  // namespace

namespace file_sync {

ToolError too_much_to_send(std::string_view what, std::size_t bytes, std::size_t bound) {
  return ToolError("cloud_error", "一次同步要发送给云端的文件过多")
      .with_details(fmt::format("{} bytes in {}; at most {} bytes", bytes, what, bound));
}

// A reply that would write more than a real project changes at once is refused before anything is
// written.
Result<void> check_write_bounds(const std::map<std::string, std::string>& writes) {
  std::size_t bytes = 0;
  for (const auto& [path, text] : writes) bytes += text.size();
  if (writes.size() <= kMaxWrittenFiles && bytes <= kMaxWrittenBytes) return {};
  return std::unexpected(ToolError("cloud_error", "云端一次同步返回的文件过多")
                             .with_details(fmt::format("{} files, {} bytes; at most {} files and {} bytes",
                                                       writes.size(), bytes, kMaxWrittenFiles, kMaxWrittenBytes)));
}

}  // namespace file_sync

SendBounds send_bounds() { return {round_send_bound.load(), sync_send_bound.load()}; }

ScopedSendBounds::ScopedSendBounds(SendBounds bounds) : previous_(send_bounds()) {
  round_send_bound.store(bounds.round);
  sync_send_bound.store(bounds.sync);
}

ScopedSendBounds::~ScopedSendBounds() {
  round_send_bound.store(previous_.round);
  sync_send_bound.store(previous_.sync);
}

WaitBounds wait_bounds() {
  return {std::chrono::milliseconds(sync_wait_ms.load()), sync_waiters.load()};
}

ScopedWaitBounds::ScopedWaitBounds(WaitBounds bounds) : previous_(wait_bounds()) {
  sync_wait_ms.store(bounds.time.count());
  sync_waiters.store(bounds.waiters);
}

ScopedWaitBounds::~ScopedWaitBounds() {
  sync_wait_ms.store(previous_.time.count());
  sync_waiters.store(previous_.waiters);
}

}  // namespace zo_workflows::cloud::client
