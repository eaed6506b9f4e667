// The bounds of the project file sync: what one round and one sync may send, how long and how many
// callers may wait for a project's sync, what one reply may write, and what all the service's
// replies together may bring into a project's artifact folders.
#include "sync_bounds.hpp"
#include "test_seams.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/diagnostic.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_media/run_tool.hpp"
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

using zo_contracts::json::Value;

// The stored form: {"files": [[path, bytes, folders made], …]}.
Result<ArtifactBudget> ArtifactBudget::load(const sync::Scope& scope, std::string_view project_id,
                                            const sync::Manifest& manifest) {
  ArtifactBudget budget;
  budget.scope_ = &scope;
  budget.file_ = scope.task_file(project_id, kBroughtFile);
  auto text = zo_basics::read_regular(scope.root() / budget.file_, kMaxStoredBytes, zo_basics::Links::refuse);
  if (!text) {
    // A file that could not be opened or read (descriptors short, an I/O error, a link in its
    // place) tells nothing of what the service brought: counted from none, it would be written over.
    const zo_basics::ReadFault& fault = text.error();
    if (fault.kind == zo_basics::ReadFault::Kind::unreadable && !zo_media::tells_of_file(fault.error))
      return std::unexpected(zo_basics::file_io_error(scope.root() / budget.file_, fault.error, scope.root()));
    if (!text.error().missing())
      zo_basics::diagnostic("[sync] {} unreadable ({}): the service's files are counted from none\n", budget.file_,
                            text.error().text());
    return budget;
  }
  const auto stored = zo_contracts::json::parse_value(*text);
  if (!stored || !(*stored)["files"].is_array()) {
    zo_basics::diagnostic("[sync] {} unreadable: the service's files are counted from none\n", budget.file_);
    return budget;
  }
  for (const Value& entry : (*stored)["files"].as_array()) {
    const bool whole = entry.is_array() && entry.as_array().size() == 3 && entry.as_array()[0].is_string() &&
                       entry.as_array()[2].kind() == Value::Kind::u64;
    // A file the scan no longer found is gone, or is no longer one the sync takes.
    if (!whole || !manifest.contains(entry.as_array()[0].as_string()) || !budget.counts(entry.as_array()[0].as_string())) {
      budget.changed_ = true;
      continue;
    }
    const std::string& path = entry.as_array()[0].as_string();
    const Brought brought{scope.size(path).value_or(0),
                          std::min<std::size_t>(entry.as_array()[2].as_u64(), kMaxArtifactDepth)};
    if (budget.files_.try_emplace(path, brought).second) budget.bytes_ += on_disk(brought);
  }
  return budget;
}

bool ArtifactBudget::counts(std::string_view path) const {
  const auto kind = scope_->kind(path);
  return scope_->artifact_depth(path) > 0 && kind != sync::RecordKind::project && kind != sync::RecordKind::log;
}

std::optional<ArtifactBudget::Verdict> ArtifactBudget::check(std::string_view path, std::size_t bytes) const {
  if (const auto depth = scope_->artifact_depth(path); depth > kMaxArtifactDepth)
    return Verdict{true, "云端给出的路径层级过深，未采用",
                   fmt::format("{} levels below the project's folder; at most {}", depth, kMaxArtifactDepth)};
  const auto held = files_.find(path);
  const bool here = held != files_.end() || scope_->size(path).has_value();
  if (!here && files_.size() >= kMaxArtifactFiles)
    return Verdict{true, fmt::format("云端写入本项目的文件已达上限（{} 个），未采用", kMaxArtifactFiles), {}};
  // A write that shrinks what the service brought is taken.
  const std::uintmax_t before = held == files_.end() ? 0 : on_disk(held->second);
  const Brought after{bytes, held == files_.end() ? scope_->missing_folders(path).size() : held->second.folders};
  if (on_disk(after) > before && bytes_ - before + on_disk(after) > kMaxArtifactBytes)
    return Verdict{false, fmt::format("云端写入本项目的文件已达总大小上限（{} 字节），未采用", kMaxArtifactBytes),
                   fmt::format("{} bytes brought by the service; {} more", bytes_, on_disk(after) - before)};
  return std::nullopt;
}

void ArtifactBudget::take(std::string_view path, std::size_t bytes) {
  auto it = files_.find(path);
  if (it == files_.end()) it = files_.emplace(std::string(path), Brought{0, scope_->missing_folders(path).size()}).first;
  else bytes_ -= on_disk(it->second);
  it->second.bytes = bytes;
  bytes_ += on_disk(it->second);
  changed_ = true;
}

Result<void> ArtifactBudget::save() const {
  if (!changed_) return {};
  Value listed = Value::array();
  for (const auto& [path, brought] : files_) {
    Value entry = Value::array();
    entry.push(path);
    entry.push(static_cast<std::uint64_t>(brought.bytes));
    entry.push(static_cast<std::uint64_t>(brought.folders));
    listed.push(std::move(entry));
  }
  Value stored = Value::object();
  stored.set("files", std::move(listed));
  auto text = zo_contracts::json::write_value(stored);
  if (!text) return std::unexpected(zo_contracts::json_error(text.error()));
  return scope_->write(file_, *text);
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
