#pragma once
// Parsed project records shared by their readers: one parse per revision of a record file (its
// FileKey, taken from the descriptor that is read), concurrent readers of one revision waiting for
// that one parse. A revision is kept for later readers once its key has settled (a write within the
// same clock tick could otherwise go unseen); the kept revisions are bounded by their files' bytes,
// the least recently read dropped first. A revision's canonical text (what a reply that carries the
// record sends) is written at most once too, when first asked for, and shared by every reply.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zo_basics/file_watch.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_editor::project {

class RecordCache {
 public:
  struct Options {
    // File bytes of the kept revisions together: a few of the largest records the studio grows.
    std::size_t max_bytes = std::size_t{256} << 20;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  };

  RecordCache() : RecordCache(Options{}) {}
  explicit RecordCache(Options options) : options_(std::move(options)) {}
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;

  // The record at `path`; not_found "记录不存在" (the path as details) when the file is missing.
  zo_contracts::Result<std::shared_ptr<const zo_contracts::Project>> load(const std::filesystem::path& path);
  // The canonical JSON text of the record at `path` (zo_contracts::to_json of what load gives),
  // one per revision; the errors of load, and of writing the text.
  zo_contracts::Result<std::shared_ptr<const std::string>> text(const std::filesystem::path& path);

  // Parses and texts written so far, and the bytes kept now (files, and the texts written of them).
  std::uint64_t parses() const;
  std::uint64_t texts() const;
  std::size_t kept_bytes() const;

 private:
  struct Revision;
  struct Flight;
  struct Kept {
    zo_basics::FileKey key;
    std::shared_ptr<Revision> revision;
    std::size_t text_bytes = 0;
    std::uint64_t used = 0;
  };
  zo_contracts::Result<std::shared_ptr<Revision>> revision(const std::filesystem::path& path);
  void keep(const std::string& path, const zo_basics::FileKey& key, std::shared_ptr<Revision> revision);
  void drop(std::map<std::string, Kept>::iterator it);

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::map<std::string, Kept> kept_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::size_t kept_bytes_ = 0;
  std::uint64_t parses_ = 0;
  std::uint64_t texts_ = 0;
  std::uint64_t tick_ = 0;
};

}  // namespace zo_editor::project
