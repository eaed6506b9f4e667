#pragma once
// Open connections to search indexes kept between searches, so that the next search of an index
// finds SQLite's page cache (and FTS5's structure) warm instead of reading it all again. A
// connection is kept only while it is healthy and nothing else touches its files: a change of the
// database file or its write-ahead log (written, replaced, removed) since it was given back closes
// it instead of handing it out, so a replaced or damaged file is always opened anew.
//
// Only the holder of an index's lock takes or gives back its connection.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "index_db.hpp"

namespace zo_search::index::kept {

// The connection kept for `database` when its files are as they were when it was given back;
// none otherwise (a stale one is closed). `epoch` receives the value to give it back with.
std::unique_ptr<db::Connection> take(const std::filesystem::path& database, std::uint64_t& epoch);

// The value to give back a newly opened connection with.
std::uint64_t epoch();

// Keeps the connection of `database` for its next opener, replacing any kept one, or closes it:
// when a failure showed on it, a transaction is still open, its files cannot be watched, or the
// index was forgotten since `epoch` was read.
void give_back(const std::filesystem::path& database, std::unique_ptr<db::Connection> db, std::uint64_t epoch);

// Closes the connections kept for the databases in `folder`; one in use when this is called is
// closed when it is given back.
void forget(const std::filesystem::path& folder);

// Closes a connection; it keeps the names of its file.
void close(db::Connection& db);

}  // namespace zo_search::index::kept
