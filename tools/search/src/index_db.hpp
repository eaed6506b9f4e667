#pragma once
// A thin layer over the SQLite C interface for the search index: prepared statements with
// numbered parameters, typed column reads and deferred transactions, every failure the index error
// naming the file and the cause (error_of).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "zo_contracts/tool_error.hpp"

namespace zo_search::index::db {

// An open database, whether anything failed on it, and whether a failure showed the file damaged:
// SQLite found it malformed (SQLITE_CORRUPT) or not a database at all (SQLITE_NOTADB). `file` is the
// database file, named in errors relative to `root`; both outlive a close.
struct Connection {
  sqlite3* handle = nullptr;
  bool damaged = false;
  bool failed = false;
  std::filesystem::path file;
  std::filesystem::path root;
};

// Opens `db.file` for reading and writing, creating it when missing; the connection is used by one
// thread at a time.
zo_contracts::Result<void> open(Connection& db);

// What the last failure on the connection was: "{file}: {SQLite's message} ({result code's name})",
// then, for an I/O failure or a file that cannot be opened, ": " and the system's error as
// io_error_text renders it (with the process limit it met); a full disk adds "; " and what is left (space_left). The
// file is the one the system's error was seen on (the database, its "-wal" or its "-shm") as
// shown_path names it under `db.root`.
std::string failure_details(const Connection& db);

// The index error for the last failure on the connection, noting the failure and a damaged file.
zo_contracts::ToolError error_of(Connection& db);
// The index error for a failure found on the connection's data, not by SQLite: "{file}: {what}".
zo_contracts::ToolError error_of(Connection& db, std::string_view what);

class Statement {
 public:
  static zo_contracts::Result<Statement> prepare(Connection& db, std::string_view sql);

  zo_contracts::Result<void> bind_text(int index, std::string_view text);
  zo_contracts::Result<void> bind_int(int index, std::int64_t value);
  zo_contracts::Result<void> bind_blob(int index, std::span<const std::byte> bytes);
  // true while a row is there, false once the statement is done.
  zo_contracts::Result<bool> step();
  // Runs a statement that gives no rows.
  zo_contracts::Result<void> run();
  zo_contracts::Result<void> reset();

  // Typed reads of the current row; a column of another type is none.
  std::optional<std::int64_t> integer(int column) const;
  std::optional<std::string_view> text(int column) const;
  std::optional<std::span<const std::byte>> blob(int column) const;

  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

 private:
  Statement(Connection* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Connection* db_;
  sqlite3_stmt* stmt_;
};

// Runs a batch of statements without parameters.
zo_contracts::Result<void> exec(Connection& db, const char* sql);

// A deferred transaction, rolled back unless committed.
class Transaction {
 public:
  static zo_contracts::Result<Transaction> begin(Connection& db);
  zo_contracts::Result<void> commit();
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

 private:
  explicit Transaction(Connection* db) : db_(db) {}
  Connection* db_;
};

// Vectors as stored: consecutive little-endian 32-bit floats.
std::span<const std::byte> as_bytes(std::span<const float> v);

}  // namespace zo_search::index::db
