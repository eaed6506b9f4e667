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
using Text = std::shared_ptr<const std::string>;

// One parsed revision, and its text once written.
struct RecordCache::Revision {
  Project project;
  // Guards text alone and is taken before the cache's mutex_, as text() does; taking them in the
  // reverse order could deadlock.
  std::mutex text_mutex;
  Text text;
};

// One parse in progress: the reader that starts it fills in result and done under mutex_, and
// readers of the same path and key wait for them.
struct RecordCache::Flight {
  zo_basics::FileKey key;
  bool done = false;
  Result<std::shared_ptr<Revision>> result = std::unexpected(ToolError("internal_error", "记录读取未完成"));
};

namespace {

ToolError out_of_memory() { return ToolError("internal_error", "记录过大，内存不足"); }

// Takes the revision type as a parameter, so this free function need not name RecordCache's nested
// type. Running out of memory becomes an error result here, so the caller still reaches the step
// that finishes its flight.
template <class Revision>
Result<std::shared_ptr<Revision>> parse(int fd) {
  try {
    std::string bytes = ZO_TRY(zo_basics::read_descriptor(fd));
    auto revision = std::make_shared<Revision>();
    revision->project = ZO_TRY(zo_contracts::from_json<Project>(bytes));
    return revision;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

}  // namespace

Result<Shared> RecordCache::load(const fs::path& path) {
  auto revision = ZO_TRY(this->revision(path));
  // The pointer aims at the project but shares ownership of the whole revision, so a reader keeps
  // it alive after the cache drops it.
  return Shared(revision, &revision->project);
}

Result<Text> RecordCache::text(const fs::path& path) {
  auto revision = ZO_TRY(this->revision(path));
  std::lock_guard text_lock(revision->text_mutex);  // readers of one revision wait for its one text
  if (revision->text) return revision->text;
  try {
    revision->text = std::make_shared<const std::string>(ZO_TRY(zo_contracts::to_json(revision->project)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
  std::lock_guard lock(mutex_);
  ++texts_;
  // The size is charged only while this very revision is kept; otherwise it would be added to an
  // entry that holds another one.
  if (auto it = kept_.find(path.string()); it != kept_.end() && it->second.revision == revision) {
    it->second.text_bytes = revision->text->size();
    kept_bytes_ += it->second.text_bytes;
  }
  return revision->text;
}

Result<std::shared_ptr<RecordCache::Revision>> RecordCache::revision(const fs::path& path) {
  // Key and bytes both come from this one descriptor, so a file renamed over the path in between
  // cannot pair one file's key with another's content.
  zo_basics::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::unexpected(ToolError("not_found", "记录不存在").with_details(path.string()));
    return std::unexpected(zo_basics::file_io_error(path, std::error_code(errno, std::system_category())));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(zo_basics::file_io_error(path, std::error_code(errno, std::system_category())));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(zo_basics::file_io_error(path, std::make_error_code(std::errc::is_a_directory)));
  const zo_basics::FileKey key = zo_basics::file_key(st);
  const std::string name = path.string();

  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mutex_);
    if (auto it = kept_.find(name); it != kept_.end() && it->second.key == key) {
      it->second.used = ++tick_;
      return it->second.revision;
    }
    if (auto it = flights_.find(name); it != flights_.end() && it->second->key == key) {
      // Holds its own reference, because the parsing reader erases the map entry as it finishes,
      // perhaps before this one wakes.
      std::shared_ptr<Flight> joined = it->second;
      done_.wait(lock, [&] { return joined->done; });
      return joined->result;
    }
    flight = std::make_shared<Flight>();
    flight->key = key;
    flights_[name] = flight;  // a flight of an older revision goes on for its own readers
    ++parses_;
  }

  // Runs without mutex_, so other paths can be served during a slow parse.
  Result<std::shared_ptr<Revision>> result = parse<Revision>(fd.get());
  {
    std::lock_guard lock(mutex_);
    flight->result = result;
    flight->done = true;
    // A newer revision may have put its own flight under this name, and that one must stay.
    if (auto it = flights_.find(name); it != flights_.end() && it->second == flight) flights_.erase(it);
    if (result && zo_basics::settled(key, options_.now())) keep(name, key, *result);
  }
  done_.notify_all();
  return result;
}

// Under the lock.
void RecordCache::drop(std::map<std::string, Kept>::iterator it) {
  // Takes off what keep and text added for this entry, so the total stays the sum over kept_.
  kept_bytes_ -= static_cast<std::size_t>(it->second.key.size) + it->second.text_bytes;
  kept_.erase(it);
}

// Under the lock.
void RecordCache::keep(const std::string& path, const zo_basics::FileKey& key, std::shared_ptr<Revision> revision) {
  const auto bytes = static_cast<std::size_t>(key.size);
  if (auto it = kept_.find(path); it != kept_.end()) drop(it);
  if (bytes > options_.max_bytes) return;
  // Least recently used entries go first: with a limit of 100, 80 bytes kept and 30 arriving,
  // entries are dropped until at most 70 remain.
  while (kept_bytes_ + bytes > options_.max_bytes && !kept_.empty()) {
    auto oldest = kept_.begin();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    drop(oldest);
  }
  kept_.emplace(path, Kept{key, std::move(revision), 0, ++tick_});
  kept_bytes_ += bytes;
}

std::uint64_t RecordCache::parses() const {
  std::lock_guard lock(mutex_);
  return parses_;
}

std::uint64_t RecordCache::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

std::size_t RecordCache::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

}  // namespace zo_editor::project
