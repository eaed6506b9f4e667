// Parsed project records, one parse per revision, shared by their readers.

#include "zo_editor/record_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/process.hpp"
#include "zo_contracts/json/record.hpp"

namespace zo_editor::project {
namespace fs = std::filesystem;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::ToolError;

using Shared = std::shared_ptr<const Project>;

struct RecordCache::Flight {
  zo_basics::FileKey key;
  bool done = false;
  Result<Shared> result = std::unexpected(ToolError("internal_error", "记录读取未完成"));
};

namespace {

Result<Shared> parse(int fd) {
  try {
    std::string bytes = ZO_TRY(zo_basics::read_descriptor(fd));
    auto project = ZO_TRY(zo_contracts::from_json<Project>(bytes));
    return std::make_shared<const Project>(std::move(project));
  } catch (const std::bad_alloc&) {
    return std::unexpected(ToolError("internal_error", "记录过大，内存不足"));
  }
}

}  // namespace

Result<Shared> RecordCache::load(const fs::path& path) {
  zo_basics::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::unexpected(ToolError("not_found", "记录不存在").with_details(path.string()));
    return std::unexpected(zo_contracts::io_error_errno());
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(zo_contracts::io_error_errno());
  if (!S_ISREG(st.st_mode)) return std::unexpected(zo_contracts::io_error(std::make_error_code(std::errc::is_a_directory)));
  const zo_basics::FileKey key = zo_basics::file_key(st);
  const std::string name = path.string();

  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mutex_);
    if (auto it = kept_.find(name); it != kept_.end() && it->second.key == key) {
      it->second.used = ++tick_;
      return it->second.project;
    }
    if (auto it = flights_.find(name); it != flights_.end() && it->second->key == key) {
      std::shared_ptr<Flight> joined = it->second;
      done_.wait(lock, [&] { return joined->done; });
      return joined->result;
    }
    flight = std::make_shared<Flight>();
    flight->key = key;
    flights_[name] = flight;  // a flight of an older revision goes on for its own readers
    ++parses_;
  }

  Result<Shared> result = parse(fd.get());
  {
    std::lock_guard lock(mutex_);
    flight->result = result;
    flight->done = true;
    if (auto it = flights_.find(name); it != flights_.end() && it->second == flight) flights_.erase(it);
    if (result && zo_basics::settled(key, options_.now())) keep(name, key, *result);
  }
  done_.notify_all();
  return result;
}

// Under the lock.
void RecordCache::keep(const std::string& path, const zo_basics::FileKey& key, Shared project) {
  const auto bytes = static_cast<std::size_t>(key.size);
  if (auto it = kept_.find(path); it != kept_.end()) {
    kept_bytes_ -= static_cast<std::size_t>(it->second.key.size);
    kept_.erase(it);
  }
  if (bytes > options_.max_bytes) return;
  while (kept_bytes_ + bytes > options_.max_bytes && !kept_.empty()) {
    auto oldest = kept_.begin();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    kept_bytes_ -= static_cast<std::size_t>(oldest->second.key.size);
    kept_.erase(oldest);
  }
  kept_.emplace(path, Kept{key, std::move(project), ++tick_});
  kept_bytes_ += bytes;
}

std::uint64_t RecordCache::parses() const {
  std::lock_guard lock(mutex_);
  return parses_;
}

std::size_t RecordCache::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

}  // namespace zo_editor::project
