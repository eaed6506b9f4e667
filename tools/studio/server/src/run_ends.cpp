/*
 * Keeps the final records of ended runs in memory until their files can take them. An end is
 * handed in with keep, which also leaves a marker beside the run file if the run failed; readers
 * call retry first and then find, so they see the true end even while the disk refuses it. One
 * mutex guards the map. The marker can be turned back into an error without the map.
 */
#include "zo_studio/run_ends.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "zo_basics/atomic_write.hpp"
#include "zo_observability/files.hpp"

namespace zo_studio {

namespace fs = std::filesystem;
using zo_contracts::RunRecord;
using zo_contracts::ToolError;

namespace {

// An empty marker needs no data block, so it is made even on a full disk; its text is a bonus.
void leave_marker(const fs::path& marker, const ToolError& error) {
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::fprintf(stderr, "cannot mark the end of run folder %s: %s\n", marker.parent_path().c_str(),
                 std::error_code(errno, std::system_category()).message().c_str());
    return;
  }
  // A marker whose text cannot be made or written still counts, so a failed write is cut back to
  // empty.
  if (auto text = zo_contracts::to_json(error); text && !zo_basics::write_all(fd, *text)) {
    if (::ftruncate(fd, 0) != 0) {
      // a part of the text stays; it does not parse and reads as no text
    }
  }
  ::close(fd);
}

}  // namespace

void RunEnds::keep(RunRecord record, const fs::path& run_file) {
  // Done before the lock is taken, so the marker's disk work does not hold up readers.
  if (record.error) leave_marker(run_file.parent_path() / kRunEndMarker, *record.error);
  std::lock_guard lock(mutex_);
  // Copied out first, as the key must not refer into the record being moved.
  std::string id = record.id;
  records_.insert_or_assign(std::move(id), std::move(record));
}

std::optional<RunRecord> RunEnds::find(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(run_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void RunEnds::retry(const zo_observability::files::RunFiles& files) {
  // Held through the file work, so find and keep wait for a whole pass.
  std::lock_guard lock(mutex_);
  for (auto it = records_.begin(); it != records_.end();) {
    auto file = files.run_file(it->first);
    if (!file) {
      // Without a path there is nowhere to save, so the entry is dropped.
      it = records_.erase(it);
      continue;
    }
    auto stored = files.read_run_file(*file);
    // A file that already shows an end is not overwritten. One still running, or unreadable, gets
    // the kept record; if that fails, the entry waits for the next pass.
    bool saved = (stored && stored->status != zo_contracts::RunStatus::running) || files.save_run(it->second);
    if (!saved) {
      ++it;
      continue;
    }
    std::error_code ec;
    fs::remove(file->parent_path() / kRunEndMarker, ec);
    it = records_.erase(it);
  }
}

ToolError run_end_marker_error(const fs::path& marker, const std::string& record_shown) {
  if (auto text = zo_basics::read_file(marker)) {
    if (auto error = zo_contracts::from_json<ToolError>(*text)) return std::move(*error);
  }
  return ToolError("io_error", "文件读取或写入失败")
      .with_details(std::string_view(record_shown + ": the run's end could not be written"));
}

}  // namespace zo_studio
