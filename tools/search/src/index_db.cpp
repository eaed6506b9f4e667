/*
 * Carries out the SQLite calls behind Connection, Statement and Transaction, and turns their
 * failures into index errors. A connection is opened first; statements prepared on it are bound,
 * stepped, read column by column and reset for the next use. When a call fails, error_of first
 * records the failure on the Connection and then builds the text from SQLite's last error. That
 * last error is overwritten by later calls, so it has to be read before anything else touches the
 * handle. Statements and transactions keep a plain pointer to their Connection, which must outlive
 * them and stay at the same address.
 */
#include "index_db.hpp"

#include <bit>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_search/index.hpp"

namespace zo_search::index::db {

// as_bytes exposes floats exactly as they lie in memory, with no byte swapping, so a big-endian
// build would write vectors that other builds misread.
static_assert(std::endian::native == std::endian::little, "stored vectors are little-endian floats");

namespace {

// Both flags are only ever set here, so one failure marks the connection until it is closed;
// give_back then closes it instead of keeping it. The low byte of an extended code is its primary
// code: SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is 11, SQLITE_CORRUPT.
void note_failure(Connection& db) {
  db.failed = true;
  if (!db.handle) return;
  const int code = sqlite3_extended_errcode(db.handle) & 0xff;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) db.damaged = true;
}

// The # operator takes the argument unexpanded, so SQLITE_BUSY becomes {5, "SQLITE_BUSY"}. Passing
// the codes through another macro first would turn the names into numbers.
#define ZO_SQLITE_CODE(c) {c, #c}
struct CodeName {
  int code;
  const char* name;
};
// Extended codes have their own rows beside the primary ones because code_name compares the whole
// value.
constexpr CodeName code_names[] = {
    ZO_SQLITE_CODE(SQLITE_OK), ZO_SQLITE_CODE(SQLITE_ERROR), ZO_SQLITE_CODE(SQLITE_INTERNAL),
    ZO_SQLITE_CODE(SQLITE_PERM), ZO_SQLITE_CODE(SQLITE_ABORT), ZO_SQLITE_CODE(SQLITE_BUSY),
    ZO_SQLITE_CODE(SQLITE_LOCKED), ZO_SQLITE_CODE(SQLITE_NOMEM), ZO_SQLITE_CODE(SQLITE_READONLY),
    ZO_SQLITE_CODE(SQLITE_INTERRUPT), ZO_SQLITE_CODE(SQLITE_IOERR), ZO_SQLITE_CODE(SQLITE_CORRUPT),
    ZO_SQLITE_CODE(SQLITE_NOTFOUND), ZO_SQLITE_CODE(SQLITE_FULL), ZO_SQLITE_CODE(SQLITE_CANTOPEN),
    ZO_SQLITE_CODE(SQLITE_PROTOCOL), ZO_SQLITE_CODE(SQLITE_EMPTY), ZO_SQLITE_CODE(SQLITE_SCHEMA),
    ZO_SQLITE_CODE(SQLITE_TOOBIG), ZO_SQLITE_CODE(SQLITE_CONSTRAINT), ZO_SQLITE_CODE(SQLITE_MISMATCH),
    ZO_SQLITE_CODE(SQLITE_MISUSE), ZO_SQLITE_CODE(SQLITE_NOLFS), ZO_SQLITE_CODE(SQLITE_AUTH),
    ZO_SQLITE_CODE(SQLITE_FORMAT), ZO_SQLITE_CODE(SQLITE_RANGE), ZO_SQLITE_CODE(SQLITE_NOTADB),
    ZO_SQLITE_CODE(SQLITE_NOTICE), ZO_SQLITE_CODE(SQLITE_WARNING), ZO_SQLITE_CODE(SQLITE_ROW),
    ZO_SQLITE_CODE(SQLITE_DONE),
    ZO_SQLITE_CODE(SQLITE_ERROR_MISSING_COLLSEQ), ZO_SQLITE_CODE(SQLITE_ERROR_RETRY),
    ZO_SQLITE_CODE(SQLITE_ERROR_SNAPSHOT), ZO_SQLITE_CODE(SQLITE_IOERR_READ), ZO_SQLITE_CODE(SQLITE_IOERR_SHORT_READ),
    ZO_SQLITE_CODE(SQLITE_IOERR_WRITE), ZO_SQLITE_CODE(SQLITE_IOERR_FSYNC), ZO_SQLITE_CODE(SQLITE_IOERR_DIR_FSYNC),
    ZO_SQLITE_CODE(SQLITE_IOERR_TRUNCATE), ZO_SQLITE_CODE(SQLITE_IOERR_FSTAT), ZO_SQLITE_CODE(SQLITE_IOERR_UNLOCK),
    ZO_SQLITE_CODE(SQLITE_IOERR_RDLOCK), ZO_SQLITE_CODE(SQLITE_IOERR_DELETE), ZO_SQLITE_CODE(SQLITE_IOERR_BLOCKED),
    ZO_SQLITE_CODE(SQLITE_IOERR_NOMEM), ZO_SQLITE_CODE(SQLITE_IOERR_ACCESS),
    ZO_SQLITE_CODE(SQLITE_IOERR_CHECKRESERVEDLOCK), ZO_SQLITE_CODE(SQLITE_IOERR_LOCK),
    ZO_SQLITE_CODE(SQLITE_IOERR_CLOSE), ZO_SQLITE_CODE(SQLITE_IOERR_DIR_CLOSE), ZO_SQLITE_CODE(SQLITE_IOERR_SHMOPEN),
    ZO_SQLITE_CODE(SQLITE_IOERR_SHMSIZE), ZO_SQLITE_CODE(SQLITE_IOERR_SHMLOCK), ZO_SQLITE_CODE(SQLITE_IOERR_SHMMAP),
    ZO_SQLITE_CODE(SQLITE_IOERR_SEEK), ZO_SQLITE_CODE(SQLITE_IOERR_DELETE_NOENT), ZO_SQLITE_CODE(SQLITE_IOERR_MMAP),
    ZO_SQLITE_CODE(SQLITE_IOERR_GETTEMPPATH), ZO_SQLITE_CODE(SQLITE_IOERR_CONVPATH), ZO_SQLITE_CODE(SQLITE_IOERR_VNODE),
    ZO_SQLITE_CODE(SQLITE_IOERR_AUTH), ZO_SQLITE_CODE(SQLITE_IOERR_BEGIN_ATOMIC),
    ZO_SQLITE_CODE(SQLITE_IOERR_COMMIT_ATOMIC), ZO_SQLITE_CODE(SQLITE_IOERR_ROLLBACK_ATOMIC),
    ZO_SQLITE_CODE(SQLITE_IOERR_DATA), ZO_SQLITE_CODE(SQLITE_IOERR_CORRUPTFS),
    ZO_SQLITE_CODE(SQLITE_LOCKED_SHAREDCACHE), ZO_SQLITE_CODE(SQLITE_LOCKED_VTAB),
    ZO_SQLITE_CODE(SQLITE_BUSY_RECOVERY), ZO_SQLITE_CODE(SQLITE_BUSY_SNAPSHOT), ZO_SQLITE_CODE(SQLITE_BUSY_TIMEOUT),
    ZO_SQLITE_CODE(SQLITE_CANTOPEN_NOTEMPDIR), ZO_SQLITE_CODE(SQLITE_CANTOPEN_ISDIR),
    ZO_SQLITE_CODE(SQLITE_CANTOPEN_FULLPATH), ZO_SQLITE_CODE(SQLITE_CANTOPEN_CONVPATH),
    ZO_SQLITE_CODE(SQLITE_CANTOPEN_DIRTYWAL), ZO_SQLITE_CODE(SQLITE_CANTOPEN_SYMLINK),
    ZO_SQLITE_CODE(SQLITE_CORRUPT_VTAB), ZO_SQLITE_CODE(SQLITE_CORRUPT_SEQUENCE), ZO_SQLITE_CODE(SQLITE_CORRUPT_INDEX),
    ZO_SQLITE_CODE(SQLITE_READONLY_RECOVERY), ZO_SQLITE_CODE(SQLITE_READONLY_CANTLOCK),
    ZO_SQLITE_CODE(SQLITE_READONLY_ROLLBACK), ZO_SQLITE_CODE(SQLITE_READONLY_DBMOVED),
    ZO_SQLITE_CODE(SQLITE_READONLY_CANTINIT), ZO_SQLITE_CODE(SQLITE_READONLY_DIRECTORY),
    ZO_SQLITE_CODE(SQLITE_ABORT_ROLLBACK), ZO_SQLITE_CODE(SQLITE_CONSTRAINT_CHECK),
    ZO_SQLITE_CODE(SQLITE_CONSTRAINT_COMMITHOOK), ZO_SQLITE_CODE(SQLITE_CONSTRAINT_FOREIGNKEY),
    ZO_SQLITE_CODE(SQLITE_CONSTRAINT_FUNCTION), ZO_SQLITE_CODE(SQLITE_CONSTRAINT_NOTNULL),
    ZO_SQLITE_CODE(SQLITE_CONSTRAINT_PRIMARYKEY), ZO_SQLITE_CODE(SQLITE_CONSTRAINT_TRIGGER),
    ZO_SQLITE_CODE(SQLITE_CONSTRAINT_UNIQUE), ZO_SQLITE_CODE(SQLITE_CONSTRAINT_VTAB),
    ZO_SQLITE_CODE(SQLITE_CONSTRAINT_ROWID), ZO_SQLITE_CODE(SQLITE_CONSTRAINT_PINNED),
    ZO_SQLITE_CODE(SQLITE_CONSTRAINT_DATATYPE), ZO_SQLITE_CODE(SQLITE_NOTICE_RECOVER_WAL),
    ZO_SQLITE_CODE(SQLITE_NOTICE_RECOVER_ROLLBACK), ZO_SQLITE_CODE(SQLITE_WARNING_AUTOINDEX),
    ZO_SQLITE_CODE(SQLITE_AUTH_USER), ZO_SQLITE_CODE(SQLITE_OK_LOAD_PERMANENTLY), ZO_SQLITE_CODE(SQLITE_OK_SYMLINK),
};
#undef ZO_SQLITE_CODE

// A code absent from the table, such as one a newer SQLite adds, is still reported by its number.
std::string code_name(int code) {
  for (const CodeName& c : code_names)
    if (c.code == code) return c.name;
  return fmt::format("SQLite result code {}", code);
}

// The errno a file of the connection kept from its last failed call; 0 when none is there.
int last_errno(sqlite3_file* file) {
  int e = 0;
  // pMethods is null while a file is not open, so it is checked before the call. A VFS that does
  // not know this request returns another code, which also counts as no errno.
  if (!file || !file->pMethods || file->pMethods->xFileControl(file, SQLITE_FCNTL_LAST_ERRNO, &e) != SQLITE_OK)
    return 0;
  return e;
}

// Compares whole extended codes, so the caller must pass the code unmasked.
bool shared_memory_code(int code) {
  return code == SQLITE_IOERR_SHMOPEN || code == SQLITE_IOERR_SHMSIZE || code == SQLITE_IOERR_SHMLOCK ||
         code == SQLITE_IOERR_SHMMAP;
}

}  // namespace

// SQLite usually hands back a handle even when opening fails. It stays in db.handle so that
// error_of can read the cause, and it still has to be closed.
zo_contracts::Result<void> open(Connection& db) {
  if (sqlite3_open_v2(db.file.c_str(), &db.handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return std::unexpected(error_of(db));
  return {};
}

std::string failure_details(const Connection& db) {
  // sqlite3_open_v2 leaves the handle null only when it cannot allocate one, hence the fixed text.
  if (!db.handle) return fmt::format("{}: out of memory (SQLITE_NOMEM)", zo_basics::shown_path(db.file, db.root));
  const int code = sqlite3_extended_errcode(db.handle);
  // Copied at once, because SQLite owns the message and may overwrite it during the calls below.
  std::string message = sqlite3_errmsg(db.handle);
  // The system's error of a failed call is kept by SQLite until the next one fails: read only for
  // a failure of that kind. A write of the log or the database keeps it on that file; the shared
  // memory's and an open's on the connection.
  std::filesystem::path file = db.file;
  int system = 0;
  // Tested on the primary code, so every I/O variant gets in: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR.
  if ((code & 0xff) == SQLITE_IOERR || (code & 0xff) == SQLITE_CANTOPEN) {
    if (shared_memory_code(code)) {
      file += "-shm";
    } else {
      sqlite3_file* log = nullptr;
      sqlite3_file* main = nullptr;
      // The log is asked first, and only a nonzero errno there moves the blame to it. With errno 5
      // on the log of "a.db", the text names "a.db-wal"; with 0, the database file is asked and
      // the name stays "a.db".
      if (sqlite3_file_control(db.handle, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK &&
          (system = last_errno(log)) != 0) {
        file += "-wal";
      } else if (sqlite3_file_control(db.handle, "main", SQLITE_FCNTL_FILE_POINTER, &main) == SQLITE_OK) {
        system = last_errno(main);
      }
    }
    // This is the only source for shared memory failures, and the fallback when neither file kept
    // an errno.
    if (system == 0) system = sqlite3_system_errno(db.handle);
  }
  std::string text = fmt::format("{}: {} ({})", zo_basics::shown_path(file, db.root), message, code_name(code));
  if (system != 0) text += ": " + zo_contracts::io_error_text(std::error_code(system, std::system_category()));
  // A full disk is SQLITE_FULL without the system's error: what is left, as other writers say.
  if ((code & 0xff) == SQLITE_FULL)
    if (auto left = zo_basics::space_left(db.file.parent_path())) text += "; " + *left;
  return text;
}

zo_contracts::ToolError error_of(Connection& db) {
  // Must come before other SQLite calls on this handle, since both the flags and the text come
  // from its last error.
  note_failure(db);
  return index_error(failure_details(db));
}

// Leaves `failed` and `damaged` as they are, because SQLite itself reported nothing.
zo_contracts::ToolError error_of(Connection& db, std::string_view what) {
  return index_error(fmt::format("{}: {}", zo_basics::shown_path(db.file, db.root), what));
}

// The length is passed along, so `sql` needs no terminating zero. Only the first statement in it
// is compiled; the unused tail is not reported.
zo_contracts::Result<Statement> Statement::prepare(Connection& db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.handle, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    // The error is read before finalising, which may set another.
    zo_contracts::ToolError e = error_of(db);
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(e));
  }
  return Statement(&db, stmt);
}

// Parameters count from 1. A size above 2147483647 would turn negative in the cast, which SQLite
// takes as "read up to the first zero byte", so it is refused first. SQLITE_TRANSIENT makes SQLite
// copy the text, so the caller's buffer may go away after the call.
zo_contracts::Result<void> Statement::bind_text(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(error_of(*db_, "text too long"));
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::unexpected(error_of(*db_));
  return {};
}

// As with the other binds, SQLite refuses this on a statement that has been stepped and not yet
// reset.
zo_contracts::Result<void> Statement::bind_int(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error_of(*db_));
  return {};
}

zo_contracts::Result<void> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(error_of(*db_, "blob too long"));
  // A zero-length blob still binds as a blob, never as NULL.
  static const std::byte none{};
  // SQLite takes a null pointer as NULL, and an empty span may hold one, so a real address stands
  // in. Its byte is not read, as the size is 0.
  const void* data = bytes.empty() ? &none : bytes.data();
  if (sqlite3_bind_blob(stmt_, index, data, static_cast<int>(bytes.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::unexpected(error_of(*db_));
  return {};
}

// Moving on invalidates the views that text and blob returned for the previous row.
zo_contracts::Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(*db_));
}

// One step completes a statement without rows; the reset then makes it ready for new bindings.
zo_contracts::Result<void> Statement::run() {
  ZO_TRY(step());
  return reset();
}

zo_contracts::Result<void> Statement::reset() {
  // sqlite3_reset reports the failure of the preceding step again, so an error here need not come
  // from the reset itself.
  if (sqlite3_reset(stmt_) != SQLITE_OK) return std::unexpected(error_of(*db_));
  // A reset alone keeps the old values; clearing makes a parameter that is not bound again NULL
  // instead of left over from the last run.
  sqlite3_clear_bindings(stmt_);
  return {};
}

// Columns count from 0. The type is checked before reading because SQLite would convert: the text
// '12' would read as 12 and NULL as 0.
std::optional<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::string_view> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  // The pointer is fetched before the length, the order SQLite advises. The view refers to
  // SQLite's memory and lasts until the next step, reset or finalise.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  if (!p) return std::string_view();
  return std::string_view(p, static_cast<std::size_t>(n));
}

std::optional<std::span<const std::byte>> Statement::blob(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return std::nullopt;
  const auto* p = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob. It becomes an empty span, so it stays
  // distinct from NULL, which gives nullopt above.
  if (!p) return std::span<const std::byte>();
  return std::span<const std::byte>(p, static_cast<std::size_t>(n));
}

// Stops at the first statement that fails; earlier ones keep their effect unless a transaction
// around them is rolled back.
zo_contracts::Result<void> exec(Connection& db, const char* sql) {
  // The connection's message is the one sqlite3_exec would hand out.
  if (sqlite3_exec(db.handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(error_of(db));
  return {};
}

zo_contracts::Result<Transaction> Transaction::begin(Connection& db) {
  // A deferred transaction takes no lock until its first read or write, so a busy database shows
  // up there and not here.
  ZO_TRY(exec(db, "BEGIN DEFERRED"));
  return Transaction(&db);
}

zo_contracts::Result<void> Transaction::commit() {
  Connection* db = db_;
  // Cleared before COMMIT so that the destructor does not roll back as well. It also means commit
  // may be called only once.
  db_ = nullptr;
  // A COMMIT that fails, for example as busy, can leave the transaction open, hence the rollback.
  // `r` already holds the cause, so the rollback cannot replace it.
  if (auto r = exec(*db, "COMMIT"); !r) {
    (void)exec(*db, "ROLLBACK");
    return r;
  }
  return {};
}

Transaction::~Transaction() {
  // The result is dropped, but a failed rollback still sets `failed` on the connection through
  // exec.
  if (db_) (void)exec(*db_, "ROLLBACK");
}

// A view and not a copy, 4 bytes per float: 3 floats give 12 bytes. The floats must outlive it.
std::span<const std::byte> as_bytes(std::span<const float> v) { return std::as_bytes(v); }

}  // namespace zo_search::index::db
