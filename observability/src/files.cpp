/*
 * Keeps run records as one "run.json" per run folder and answers questions by walking those
 * folders again. Paths are built from the configured runs folder and checked against the data root
 * before use. The lookups across runs and the start-up clean-up share one scan, which hands
 * candidate files to a callback that reads them and decides what to keep. Saving takes no lock
 * itself, so a caller that reads, changes and saves must hold the write lock throughout, as the
 * clean-up does.
 */
#include "zo_observability/files.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "test_seams.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/clock.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/diagnostic.hpp"
#include "zo_basics/ids.hpp"
#include "zo_basics/process.hpp"
#include "zo_contracts/layout.hpp"

namespace zo_observability::files {
namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::RunRecord;
using zo_contracts::RunStatus;
using zo_contracts::SubscriptionQuota;
using zo_contracts::ToolError;

Result<RunFiles> RunFiles::open(const fs::path& root) {
  fs::path canonical_root = ZO_TRY(zo_basics::data_root(root));
  RunPaths paths = ZO_TRY(
      zo_basics::read_resource_record<RunPaths>(zo_contracts::layout::resources_or(canonical_root) / "config/paths.json"));
  RunFiles files(std::move(canonical_root), std::make_shared<const RunPaths>(std::move(paths)));
  // Called only for its check: a runs folder that fails the data-path check fails the opening
  // here, not some later read or save.
  ZO_TRY(files.runs_dir());
  return files;
}

Result<fs::path> RunFiles::runs_dir() const { return zo_basics::inside_root(root_, paths_->runs); }

Result<fs::path> RunFiles::run_file(std::string_view run_id) const {
  // The id becomes a path component, so it is checked before it is formatted in. With runs "runs"
  // and id "r1" the result is runs/r1/run.json under the root.
  ZO_TRY(zo_basics::check_plain_id(run_id));
  return zo_basics::inside_root(root_, fmt::format("{}/{}/run.json", paths_->runs, run_id));
}

Result<std::string> RunFiles::relative(const fs::path& path) const { return zo_basics::relative_to_root(root_, path); }

Result<RunRecord> RunFiles::read_run_file(const fs::path& path) const {
  // Only the data-path check matters here; the relative text is dropped.
  ZO_TRY(relative(path));
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::unexpected(ToolError("not_found", "记录不存在").with_details(path.native()));
  auto text = zo_basics::read_regular(path, kMaxRunRecordBytes);
  if (!text) {
    const zo_basics::ReadFault& fault = text.error();
    switch (fault.kind) {
      case zo_basics::ReadFault::Kind::too_large:
        return std::unexpected(ToolError("storage_error", "运行记录过大，未读取")
                                   .with_details(fmt::format("{}: {} bytes; at most {} bytes", path.native(),
                                                             fault.size, kMaxRunRecordBytes)));
      case zo_basics::ReadFault::Kind::not_regular:
        return std::unexpected(zo_basics::resource_io_error(path, fault));
      case zo_basics::ReadFault::Kind::unreadable:
        // Leaves the switch for the return below it, which reports the system error held in the
        // fault.
        break;
    }
    return std::unexpected(zo_basics::file_io_error(path, fault.error, root_));
  }
  return zo_contracts::from_json<RunRecord>(*text);
}

Result<RunRecord> RunFiles::read_run(std::string_view run_id) const {
  fs::path file = ZO_TRY(run_file(run_id));
  return read_run_file(file);
}

namespace {
// One watch for the whole process, with its own mutex because saves may come from several threads
// and from different stores.
struct SaveWatch {
  std::mutex mutex;
  ScopedSaveWatch::Watch watch;
};
SaveWatch& save_watch() {
  static SaveWatch w;
  return w;
}
}  // namespace

// Keeps the watch it replaces, so nested scopes must end in reverse order for the destructor to
// put the right one back.
ScopedSaveWatch::ScopedSaveWatch(Watch watch) {
  std::lock_guard lock(save_watch().mutex);
  previous_ = std::exchange(save_watch().watch, std::move(watch));
}

ScopedSaveWatch::~ScopedSaveWatch() {
  std::lock_guard lock(save_watch().mutex);
  save_watch().watch = std::move(previous_);
}

Result<void> RunFiles::save_run(const RunRecord& record) const {
  fs::path file = ZO_TRY(run_file(record.id));
  ZO_TRY(relative(file));
  fs::path dir = file.parent_path();
  if (dir.empty()) return std::unexpected(ToolError("invalid_path", "缺少父目录"));
  // The folder is made before the size is known, so a refused record can leave a run folder
  // without a "run.json"; scan passes over such a folder.
  ZO_TRY(zo_basics::create_folders(dir, root_));
  std::string text = ZO_TRY(zo_contracts::to_json_pretty(record));
  // What is written is what the reader takes back.
  if (text.size() > kMaxRunRecordBytes)
    return std::unexpected(ToolError("storage_error", std::string(kRecordTooLargeToSave))
                               .with_details(fmt::format("{}: {} bytes; at most {} bytes", file.native(), text.size(),
                                                         kMaxRunRecordBytes)));
  ZO_TRY(zo_basics::write_atomic(file, text, zo_basics::Sync::data, root_));
  // Reached only after a successful write. The watch runs with this mutex held, so it must not
  // save a run or install another watch: the mutex is not recursive and the thread would block on
  // itself.
  std::lock_guard lock(save_watch().mutex);
  if (save_watch().watch) save_watch().watch(record.id, text.size());
  return {};
}

template <class F>
Result<void> RunFiles::scan(F&& visit) const {
  fs::path dir = ZO_TRY(runs_dir());
  std::error_code ec;
  // A store with no runs folder yet counts as empty, not as an error.
  if (!fs::exists(dir, ec)) return {};
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(zo_basics::file_io_error(dir, ec, root_));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(zo_basics::file_io_error(dir, ec, root_));
    fs::path candidate = it->path() / "run.json";
    // Kept apart from `ec`, so an entry that cannot be examined is skipped without ending the
    // listing.
    std::error_code kind_ec;
    if (!fs::is_regular_file(candidate, kind_ec)) continue;
    if (auto r = visit(candidate); !r) return r;
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop. Without
  // this check a listing cut short would pass for a complete one.
  if (ec) return std::unexpected(zo_basics::file_io_error(dir, ec, root_));
  return {};
}

Result<std::optional<RunRecord>> RunFiles::active_run(std::string_view project_id,
                                                     const std::function<bool(std::string_view)>& ended) const {
  std::optional<RunRecord> best;
  auto scanned = scan([&](const fs::path& candidate) -> Result<void> {
    auto record = read_run_file(candidate);
    // A shortage says nothing about the record itself. Skipping it like a bad record could answer
    // that no run is active while one is.
    if (!record && zo_contracts::resource_shortage(record.error())) return std::unexpected(std::move(record).error());
    // The strict comparison keeps the earlier find on a tie: with starts 100, 300 and 300 in
    // listing order, the second record stays. An empty `ended` filters nothing.
    if (record && record->status == RunStatus::running && record->task_id == project_id &&
        !(ended && ended(record->id)) && (!best || record->started_ms > best->started_ms))
      best = std::move(*record);
    return {};
  });
  if (!scanned) return std::unexpected(scanned.error());
  return best;
}

Result<std::optional<std::pair<SubscriptionQuota, std::uint64_t>>> RunFiles::latest_subscription_quota() const {
  std::optional<std::pair<SubscriptionQuota, std::uint64_t>> best;
  auto scanned = scan([&](const fs::path& candidate) -> Result<void> {
    auto record = read_run_file(candidate);
    if (!record && zo_contracts::resource_shortage(record.error())) return std::unexpected(std::move(record).error());
    // Runs are compared by their own update time, not by anything in the reading; the end of the
    // run's quota span is what is returned.
    if (record && record->subscription_quota && (!best || record->updated_ms > best->second))
      best.emplace(record->subscription_quota->end, record->updated_ms);
    return {};
  });
  if (!scanned) return std::unexpected(scanned.error());
  return best;
}

Result<void> RunFiles::interrupt_unfinished_runs() const {
  return scan([&](const fs::path& candidate) -> Result<void> {
    // Each record is read, changed and saved under the write lock like any other record update.
    auto lock = lock_writes();
    auto record = read_run_file(candidate);
    // One bad record must not keep the server from starting: leave it and go on with the rest. A
    // record naming another run would be saved into that run's folder, so it counts as bad too.
    // Descriptors short are no bad record: the start fails with them.
    if (!record && zo_contracts::resource_shortage(record.error())) return std::unexpected(std::move(record).error());
    if (!record) {
      zo_basics::diagnostic("cannot read run record {}, leaving it as it is: {}\n", candidate,
                            record.error().to_string());
      return {};
    }
    // Finished runs stay untouched, so calling this again changes only records still marked
    // running.
    if (record->status != RunStatus::running) return {};
    if (record->id != candidate.parent_path().filename().native()) {
      zo_basics::diagnostic("run record {} names the run \"{}\", leaving it as it is\n", candidate, record->id);
      return {};
    }
    record->status = RunStatus::interrupted;
    record->stage = "interrupted";
    // Both figures come from one stamp, so they agree: a start of 1000 and an end of 4500 give
    // 3500 elapsed.
    record->updated_ms = zo_basics::run_end_ms(record->started_ms);
    record->elapsed_ms = record->updated_ms - record->started_ms;
    record->error = ToolError("interrupted", "上次执行在服务退出时中断；已生成产物保留");
    // A failed save ends the scan and is returned; records marked before it stay marked.
    return save_run(*record);
  });
}

ZO_RECORD_DEFINE(RunPaths)

}  // namespace zo_observability::files
