#include "kept_connections.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "zo_basics/diagnostic.hpp"
#include "zo_basics/file_watch.hpp"

namespace zo_search::index::kept {

namespace {

// A few indexes are searched in turn at most (the open projects); each keeps its page cache.
constexpr std::size_t kKeptConnections = 8;

struct KeptConnection {
  std::string database;
  std::unique_ptr<db::Connection> db;
  zo_basics::FileWatch::Mark mark;
};

struct Shelf {
  std::mutex mutex;
  std::list<KeptConnection> kept;  // most recently given back first
  std::atomic<std::uint64_t> forgotten{0};

  // The connections still kept when the process ends are closed with it.
  ~Shelf() {
    for (KeptConnection& k : kept) close(*k.db);
  }
};

Shelf& shelf() {
  static Shelf s;
  return s;
}

std::vector<std::filesystem::path> files_of(const std::filesystem::path& database) {
  return {database, database.string() + "-wal"};
}

}  // namespace

void close(db::Connection& db) {
  if (db.handle) sqlite3_close_v2(db.handle);
  db.handle = nullptr;
  db.damaged = false;
  db.failed = false;
}

std::uint64_t epoch() { return shelf().forgotten.load(); }

std::unique_ptr<db::Connection> take(const std::filesystem::path& database, std::uint64_t& epoch) {
  Shelf& s = shelf();
  std::optional<KeptConnection> found;
  {
    std::lock_guard lock(s.mutex);
    epoch = s.forgotten.load();
    for (auto it = s.kept.begin(); it != s.kept.end(); ++it) {
      if (it->database != database.native()) continue;
      found = std::move(*it);
      s.kept.erase(it);
      break;
    }
  }
  if (!found) return nullptr;
  if (!zo_basics::FileWatch::shared()->unchanged(found->mark)) {
    close(*found->db);
    return nullptr;
  }
  return std::move(found->db);
}

void give_back(const std::filesystem::path& database, std::unique_ptr<db::Connection> db, std::uint64_t epoch) {
  if (!db || !db->handle) return;
  if (db->failed || db->damaged || sqlite3_get_autocommit(db->handle) == 0) return close(*db);
  // What was written goes into the database file, as closing the last connection would do, so
  // that the file alone holds the index between searches.
  if (sqlite3_wal_checkpoint_v2(db->handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
    // The log keeps what was written; the next opener reads it from there.
    zo_basics::diagnostic("search index not checkpointed: {}\n", db::failure_details(*db));
    return close(*db);
  }
  // Made after the last write of this holder, so only what others do from now on shows.
  const auto files = files_of(database);
  zo_basics::FileWatch::Mark mark = zo_basics::FileWatch::shared()->mark(files);
  if (!mark.watched()) return close(*db);
  std::list<KeptConnection> dropped;
  {
    Shelf& s = shelf();
    std::lock_guard lock(s.mutex);
    if (epoch != s.forgotten.load()) {
      dropped.push_back({database.native(), std::move(db), std::move(mark)});
    } else {
      for (auto it = s.kept.begin(); it != s.kept.end();) {
        if (it->database == database.native()) {
          dropped.splice(dropped.end(), s.kept, it++);
        } else {
          ++it;
        }
      }
      s.kept.push_front({database.native(), std::move(db), std::move(mark)});
      while (s.kept.size() > kKeptConnections) dropped.splice(dropped.end(), s.kept, std::prev(s.kept.end()));
    }
  }
  for (KeptConnection& k : dropped) close(*k.db);
}

void forget(const std::filesystem::path& folder) {
  std::list<KeptConnection> dropped;
  {
    Shelf& s = shelf();
    std::lock_guard lock(s.mutex);
    ++s.forgotten;
    for (auto it = s.kept.begin(); it != s.kept.end();) {
      if (std::filesystem::path(it->database).parent_path() == folder) {
        dropped.splice(dropped.end(), s.kept, it++);
      } else {
        ++it;
      }
    }
  }
  for (KeptConnection& k : dropped) close(*k.db);
}

}  // namespace zo_search::index::kept
