#pragma once
// The run store: where runs live under the data root, and every access to a run's "run.json".
// Nothing is cached; every call works on the files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/quota.hpp"
#include "zo_contracts/run.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_observability::files {

// The run store's part of "config/paths.json": the folder of run folders, relative to the data root.
struct RunPaths {
  std::string runs;
};
ZO_RECORD(RunPaths, ZO_F(runs))

// One opened run store. Copies share the configuration and the write lock; every `open` makes a new
// lock, which orders the writers of that opening and of every run log made from it.
// The largest "run.json" that is read: the service's steps (at most 1 MiB, RunLog::mirror) and a
// result or error within a reply's 8 MiB, with room to spare. A larger one is refused unread
// (storage_error "运行记录过大，未读取", its size and the bound in the details).
inline constexpr std::size_t kMaxRunRecordBytes = std::size_t{16} << 20;
// What a save answers for a record whose text would be past kMaxRunRecordBytes: nothing is
// written (storage_error with this message, its size and the bound in the details).
inline constexpr std::string_view kRecordTooLargeToSave = "运行记录过大，未保存";

class RunFiles {
 public:
  // Canonicalises the data root (io_error), reads "config/paths.json" from the resources folder when
  // one is fixed, else from the root (io_error / invalid_json), and checks the runs folder.
  static zo_contracts::Result<RunFiles> open(const std::filesystem::path& root);

  // Saves the record atomically as the pretty "run.json" of its run (folders created as needed),
  // refused unwritten past the read bound (kRecordTooLargeToSave).
  // Takes no lock: the run log holds the write lock around its read-change-save.
  zo_contracts::Result<void> save_run(const zo_contracts::RunRecord& record) const;
  zo_contracts::Result<zo_contracts::RunRecord> read_run(std::string_view run_id) const;

  // The project's running run with the latest start (the first in listing order on a tie).
  // Unreadable records are skipped, and so are the runs `ended` names (runs known to have ended).
  zo_contracts::Result<std::optional<zo_contracts::RunRecord>> active_run(
      std::string_view project_id, const std::function<bool(std::string_view)>& ended = {}) const;
  // The latest quota reading of any run (by the run's updated_ms) with that updated_ms.
  zo_contracts::Result<std::optional<std::pair<zo_contracts::SubscriptionQuota, std::uint64_t>>>
  latest_subscription_quota() const;
  // Once at start-up: every run still marked running becomes interrupted. A record that cannot be
  // read is left as it is and named on stderr; the other runs are still marked.
  zo_contracts::Result<void> interrupt_unfinished_runs() const;

  // The runs folder after the data-path check.
  zo_contracts::Result<std::filesystem::path> runs_dir() const;
  // <runs>/<run id>/run.json after the id rule (invalid_id) and the data-path check.
  zo_contracts::Result<std::filesystem::path> run_file(std::string_view run_id) const;
  // An absolute path under the root as relative text with "/" separators, after the data-path check.
  zo_contracts::Result<std::string> relative(const std::filesystem::path& path) const;
  // Reads a "run.json" (not_found "记录不存在" with the path when missing) of at most
  // kMaxRunRecordBytes, as zo_basics::read_regular reads a file: anything but a regular file (a
  // folder, a FIFO, a device) is io_error naming the file with why, at once.
  zo_contracts::Result<zo_contracts::RunRecord> read_run_file(const std::filesystem::path& path) const;

  const std::filesystem::path& root() const { return root_; }
  // The write lock of this opening: held around every read-change-save of a record and every
  // append to an event log.
  std::unique_lock<std::mutex> lock_writes() const { return std::unique_lock<std::mutex>(*lock_); }

 private:
  RunFiles(std::filesystem::path root, std::shared_ptr<const RunPaths> paths)
      : root_(std::move(root)), paths_(std::move(paths)), lock_(std::make_shared<std::mutex>()) {}

  // Calls `visit(path)`, in listing order, for the "run.json" of every run folder that holds one as
  // a regular file; a visit's failure ends the scan with it.
  template <class F>
  zo_contracts::Result<void> scan(F&& visit) const;

  std::filesystem::path root_;
  std::shared_ptr<const RunPaths> paths_;
  std::shared_ptr<std::mutex> lock_;
};

}  // namespace zo_observability::files
