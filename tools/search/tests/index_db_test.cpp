// The search index's database layer: every failure names the file it was seen on, relative to the
// data root, SQLite's message and result code, and the system's error where there is one.
#include "index_db.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zo_test/file_size_limit.hpp"
#include "zo_test/files.hpp"
#include "zo_test/small_disk.hpp"
#include "zo_test/temp_dir.hpp"

namespace index_db_test {

namespace fs = std::filesystem;
namespace db = zo_search::index::db;

constexpr const char* kFile = ".cache/media-search/p1/index-v5.sqlite";

// A connection to a database in the WAL mode of the index, under a fresh data root.
struct Opened {
  zo_test::TempDir root;
  db::Connection db;

  explicit Opened(fs::path file = kFile) {
    db.root = root.path;
    db.file = root.path / file;
    fs::create_directories(db.file.parent_path());
  }
  ~Opened() {
    if (db.handle) sqlite3_close_v2(db.handle);
  }
  bool open() {
    auto opened = db::open(db);
    EXPECT_TRUE(opened) << opened.error().to_string();
    auto wal = db::exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    EXPECT_TRUE(wal) << wal.error().to_string();
    return opened && wal;
  }
};

// The details of the index error `r` holds.
std::string details_of(const zo_contracts::Result<void>& r) {
  if (r) return "no error";
  EXPECT_EQ(r.error().code, "search_index_error");
  EXPECT_EQ(r.error().message, "素材搜索索引不可用");
  return r.error().details.value_or("no details");
}

// Writes 100 rows of 1,000 bytes in one transaction.
zo_contracts::Result<void> write_rows(db::Connection& db) {
  return db::exec(db,
                  "CREATE TABLE IF NOT EXISTS rows (data BLOB); BEGIN; "
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                  "INSERT INTO rows SELECT randomblob(1000) FROM n; COMMIT;");
}

std::string too_large(std::uint64_t limit) {
  return "File too large (os error 27); file-size limit " + std::to_string(limit) + " bytes";
}

TEST(IndexDatabase, FailuresNameTheFileAndTheCause) {
  struct Row {
    const char* name;
    std::function<std::string(Opened&)> fail;  // the details of the failure it provokes
    std::string details;
  };
  const Row rows[] = {
      {"a statement that does not parse", [](Opened& o) { return details_of(db::exec(o.db, "SELEC 1")); },
       std::string(kFile) + ": near \"SELEC\": syntax error (SQLITE_ERROR)"},
      {"a write of the log past the file-size limit",
       [](Opened& o) {
         zo_test::FileSizeLimit limit(65536);
         return details_of(write_rows(o.db));
       },
       std::string(kFile) + "-wal: disk I/O error (SQLITE_IOERR_WRITE): " + too_large(65536)},
      {"the shared memory past the file-size limit",
       [](Opened& o) {
         zo_test::FileSizeLimit limit(16384);
         return details_of(write_rows(o.db));
       },
       std::string(kFile) + "-shm: disk I/O error (SQLITE_IOERR_SHMSIZE): " + too_large(16384)},
      {"a checkpoint into the database past the file-size limit",
       [](Opened& o) {
         EXPECT_TRUE(write_rows(o.db));
         zo_test::FileSizeLimit limit(65536);
         if (sqlite3_wal_checkpoint_v2(o.db.handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK)
           return std::string("no error");
         return db::failure_details(o.db);
       },
       std::string(kFile) + ": disk I/O error (SQLITE_IOERR_WRITE): " + too_large(65536)},
      {"a constraint, after an I/O failure on the same connection: no system error",
       [](Opened& o) {
         {
           zo_test::FileSizeLimit limit(65536);
           EXPECT_FALSE(write_rows(o.db));
         }
         EXPECT_TRUE(db::exec(o.db, "CREATE TABLE t (k TEXT PRIMARY KEY); INSERT INTO t VALUES ('a');"));
         auto insert = db::Statement::prepare(o.db, "INSERT INTO t VALUES (?1)");
         if (!insert) return insert.error().details.value_or("");
         EXPECT_TRUE(insert->bind_text(1, "a"));
         return details_of(insert->run());
       },
       std::string(kFile) + ": UNIQUE constraint failed: t.k (SQLITE_CONSTRAINT_PRIMARYKEY)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Opened o;
    ASSERT_TRUE(o.open());
    EXPECT_EQ(row.fail(o), row.details);
  }
}

// A database file that cannot be opened names the file and the system's error.
TEST(IndexDatabase, AnOpenThatFailsNamesTheFile) {
  Opened o("plain/index-v5.sqlite");
  fs::remove(o.db.file.parent_path());
  zo_test::write_text(o.db.file.parent_path(), "a file where the folder belongs");
  EXPECT_EQ(details_of(db::open(o.db)),
            "plain/index-v5.sqlite: unable to open database file (SQLITE_CANTOPEN): Not a directory (os error 20)");
}

// A full disk: SQLite says so without the system's error; what is left is named, as other writers do.
TEST(IndexDatabase, AFullDiskNamesWhatIsLeft) {
  zo_test::TempDir dir;
  zo_test::SmallDisk disk(dir.path / "disk", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a file system here";
  Opened o;
  o.db.root = disk.folder();
  o.db.file = disk.folder() / "index-v5.sqlite";
  ASSERT_TRUE(o.open());
  // The log and the shared memory are there before the disk fills.
  ASSERT_TRUE(write_rows(o.db));
  disk.fill();
  const std::string details = details_of(write_rows(o.db));
  disk.free_space();
  EXPECT_EQ(details, "index-v5.sqlite: database or disk is full (SQLITE_FULL); 0 bytes free");
}

}  // namespace index_db_test
