#include "index_db.hpp"

#include <bit>
#include <limits>

#include "zo_search/index.hpp"

namespace zo_search::index::db {

static_assert(std::endian::native == std::endian::little, "stored vectors are little-endian floats");

namespace {

void note_failure(Connection& db) {
  db.failed = true;
  if (!db.handle) return;
  const int code = sqlite3_extended_errcode(db.handle) & 0xff;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) db.damaged = true;
}

}  // namespace

zo_contracts::ToolError error_of(Connection& db) {
  note_failure(db);
  return index_error(db.handle ? sqlite3_errmsg(db.handle) : "out of memory");
}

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

zo_contracts::Result<void> Statement::bind_text(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(index_error("text too long"));
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::unexpected(error_of(*db_));
  return {};
}

zo_contracts::Result<void> Statement::bind_int(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error_of(*db_));
  return {};
}

zo_contracts::Result<void> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(index_error("blob too long"));
  // A zero-length blob still binds as a blob, never as NULL.
  static const std::byte none{};
  const void* data = bytes.empty() ? &none : bytes.data();
  if (sqlite3_bind_blob(stmt_, index, data, static_cast<int>(bytes.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::unexpected(error_of(*db_));
  return {};
}

zo_contracts::Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(*db_));
}

zo_contracts::Result<void> Statement::run() {
  ZO_TRY(step());
  return reset();
}

zo_contracts::Result<void> Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return std::unexpected(error_of(*db_));
  sqlite3_clear_bindings(stmt_);
  return {};
}

std::optional<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::string_view> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  if (!p) return std::string_view();
  return std::string_view(p, static_cast<std::size_t>(n));
}

std::optional<std::span<const std::byte>> Statement::blob(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return std::nullopt;
  const auto* p = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  if (!p) return std::span<const std::byte>();
  return std::span<const std::byte>(p, static_cast<std::size_t>(n));
}

zo_contracts::Result<void> exec(Connection& db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db.handle, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    note_failure(db);
    zo_contracts::ToolError e = index_error(message ? message : sqlite3_errmsg(db.handle));
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

zo_contracts::Result<Transaction> Transaction::begin(Connection& db) {
  ZO_TRY(exec(db, "BEGIN DEFERRED"));
  return Transaction(&db);
}

zo_contracts::Result<void> Transaction::commit() {
  Connection* db = db_;
  db_ = nullptr;
  if (auto r = exec(*db, "COMMIT"); !r) {
    (void)exec(*db, "ROLLBACK");
    return r;
  }
  return {};
}

Transaction::~Transaction() {
  if (db_) (void)exec(*db_, "ROLLBACK");
}

std::span<const std::byte> as_bytes(std::span<const float> v) { return std::as_bytes(v); }

}  // namespace zo_search::index::db
