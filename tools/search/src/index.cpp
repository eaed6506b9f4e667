#include "zo_search/index.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <system_error>

#include "index_db.hpp"
#include "kept_connections.hpp"
#include "sync_state.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/diagnostic.hpp"
#include "zo_search/catalog.hpp"

namespace zo_search::index {

namespace {

using zo_contracts::Result;
using zo_contracts::ToolError;
namespace visual = zo_contracts::visual;

constexpr const char* schema_sql =
    "CREATE TABLE IF NOT EXISTS assets (asset_id TEXT PRIMARY KEY, run_id TEXT NOT NULL, asset_name TEXT NOT NULL, "
    "kind TEXT NOT NULL, window_ids BLOB NOT NULL, vectors BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS windows (id INTEGER PRIMARY KEY, asset_id TEXT NOT NULL, document TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS windows_by_asset ON windows(asset_id);"
    "CREATE TABLE IF NOT EXISTS claim_embeddings (window_id INTEGER NOT NULL, claim_index INTEGER NOT NULL, "
    "embedding BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS claims_by_window ON claim_embeddings(window_id, claim_index);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS windows_fts USING fts5(terms);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL);"
    // Every change of the assets table, by whatever connection, moves the generation on: what was
    // read of the table (the vectors held in memory, a recorded synchronisation) stays valid only
    // while the instance and the generation are those it was read at.
    "CREATE TRIGGER IF NOT EXISTS assets_inserted AFTER INSERT ON assets BEGIN "
    "UPDATE meta SET value=value+1 WHERE key='generation'; END;"
    "CREATE TRIGGER IF NOT EXISTS assets_updated AFTER UPDATE ON assets BEGIN "
    "UPDATE meta SET value=value+1 WHERE key='generation'; END;"
    "CREATE TRIGGER IF NOT EXISTS assets_deleted AFTER DELETE ON assets BEGIN "
    "UPDATE meta SET value=value+1 WHERE key='generation'; END;";

// A new instance id and generation unless both are there in their types: a generation counted
// anew always comes with a new instance.
constexpr const char* version_sql =
    "DELETE FROM meta WHERE key IN ('instance','generation','synced') AND "
    "(SELECT count(*) FROM meta WHERE (key='instance' AND typeof(value)='text') OR "
    "(key='generation' AND typeof(value)='integer')) < 2;"
    "INSERT OR IGNORE INTO meta(key,value) VALUES('instance', lower(hex(randomblob(16))));"
    "INSERT OR IGNORE INTO meta(key,value) VALUES('generation', 0);";

constexpr const char* drop_sql =
    "DROP TABLE IF EXISTS assets; DROP TABLE IF EXISTS windows; DROP TABLE IF EXISTS claim_embeddings;"
    "DROP TABLE IF EXISTS windows_fts; DROP TABLE IF EXISTS meta;";

bool valid_project_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::filesystem::path index_folder(const std::filesystem::path& root, std::string_view project_id) {
  return root / ".cache" / "media-search" / project_id;
}

std::string_view kind_text(zo_contracts::MediaKind k) { return k == zo_contracts::MediaKind::image ? "image" : "video"; }

struct BuiltWindow {
  IndexedWindow document;
  std::string document_json;
  std::string terms;
  std::vector<float> vector;
  std::vector<std::pair<std::int64_t, std::vector<float>>> claims;
};

bool claim_is_grounded(const visual::VisualClaim& claim, const std::vector<visual::VisualFrameEvidence>& evidence) {
  if (claim.kind != visual::VisualClaimKind::observation) return false;
  return std::any_of(claim.evidence_ids.begin(), claim.evidence_ids.end(), [&](const std::string& id) {
    return std::any_of(evidence.begin(), evidence.end(), [&](const visual::VisualFrameEvidence& e) { return e.id == id; });
  });
}

// Every window of the asset with its vectors; none when anything of it cannot be embedded or
// written, so the asset counts as damaged and keeps no rows.
// `dimension` is that of the first vector of the synchronisation; every later one must agree.
std::optional<std::vector<BuiltWindow>> build_windows(const zo_contracts::MediaAsset& asset,
                                                      const catalog::LoadedVisual& loaded,
                                                      models::TextEmbedder& embedder,
                                                      std::optional<std::size_t>& dimension) {
  auto embed = [&](std::string_view text) -> std::optional<std::vector<float>> {
    auto v = embedder.encode(text, false);
    if (!v || v->empty()) return std::nullopt;
    if (!dimension) dimension = v->size();
    if (v->size() != *dimension) return std::nullopt;
    return std::move(*v);
  };
  std::vector<BuiltWindow> out;
  out.reserve(loaded.result.segments.size());
  for (const visual::VisualSegment& segment : loaded.result.segments) {
    BuiltWindow w;
    const visual::VisualWindowOutput& o = segment.output;
    const std::string scene_terms = segment.search_terms ? *segment.search_terms : shot_terms(o.scene);
    std::string text = o.title + "\n" + o.description + "\n";
    for (std::size_t i = 0; i < o.claims.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text += o.claims[i].text;
    }
    text += "\n" + scene_terms;
    auto vector = embed(text);
    if (!vector) return std::nullopt;
    w.vector = std::move(*vector);

    IndexedWindow& d = w.document;
    d.asset_id = asset.id;
    d.asset_name = asset.name;
    d.kind = asset.info.kind;
    d.run_id = loaded.run_id;
    d.window_id = segment.id;
    d.range = segment.range;
    d.title = o.title;
    d.description = o.description;
    d.claims = o.claims;
    for (const visual::VisualFrameEvidence& e : loaded.result.evidence) {
      const bool cited = std::any_of(o.claims.begin(), o.claims.end(), [&](const visual::VisualClaim& c) {
        return std::find(c.evidence_ids.begin(), c.evidence_ids.end(), e.id) != c.evidence_ids.end();
      });
      if (cited) d.evidence.push_back(e);
    }
    d.scene = o.scene;
    if (!d.claims.empty() && !d.evidence.empty()) {
      for (std::size_t i = 0; i < d.claims.size(); ++i) {
        if (!claim_is_grounded(d.claims[i], d.evidence)) continue;
        auto cv = embed(d.claims[i].text);
        if (!cv) return std::nullopt;
        w.claims.emplace_back(static_cast<std::int64_t>(i), std::move(*cv));
      }
    }
    auto json = zo_contracts::to_json(d);
    if (!json) return std::nullopt;
    w.document_json = std::move(*json);
    w.terms = text_terms(asset.name + " " + text);
    out.push_back(std::move(w));
  }
  return out;
}

Result<void> delete_asset_rows(db::Connection& db, std::string_view asset_id) {
  static constexpr const char* statements[] = {
      "DELETE FROM windows_fts WHERE rowid IN (SELECT id FROM windows WHERE asset_id=?1)",
      "DELETE FROM claim_embeddings WHERE window_id IN (SELECT id FROM windows WHERE asset_id=?1)",
      "DELETE FROM windows WHERE asset_id=?1",
  };
  for (const char* sql : statements) {
    auto s = ZO_TRY(db::Statement::prepare(db, sql));
    ZO_TRY(s.bind_text(1, asset_id));
    ZO_TRY(s.run());
  }
  return {};
}

Result<void> write_asset(db::Connection& db, const zo_contracts::MediaAsset& asset, const std::string& run_id,
                         const std::vector<BuiltWindow>& windows, std::size_t dimension) {
  auto tx = ZO_TRY(db::Transaction::begin(db));
  ZO_TRY(delete_asset_rows(db, asset.id));
  auto insert_window = ZO_TRY(db::Statement::prepare(db, "INSERT INTO windows(asset_id,document) VALUES(?1,?2)"));
  auto insert_claim = ZO_TRY(
      db::Statement::prepare(db, "INSERT INTO claim_embeddings(window_id,claim_index,embedding) VALUES(?1,?2,?3)"));
  auto insert_terms = ZO_TRY(db::Statement::prepare(db, "INSERT INTO windows_fts(rowid,terms) VALUES(?1,?2)"));
  std::vector<std::int64_t> ids;
  std::vector<float> vectors;
  ids.reserve(windows.size());
  vectors.reserve(windows.size() * dimension);
  for (const BuiltWindow& w : windows) {
    ZO_TRY(insert_window.bind_text(1, asset.id));
    ZO_TRY(insert_window.bind_text(2, w.document_json));
    ZO_TRY(insert_window.run());
    const std::int64_t id = sqlite3_last_insert_rowid(db.handle);
    for (const auto& [index, vector] : w.claims) {
      ZO_TRY(insert_claim.bind_int(1, id));
      ZO_TRY(insert_claim.bind_int(2, index));
      ZO_TRY(insert_claim.bind_blob(3, db::as_bytes(vector)));
      ZO_TRY(insert_claim.run());
    }
    ZO_TRY(insert_terms.bind_int(1, id));
    ZO_TRY(insert_terms.bind_text(2, w.terms));
    ZO_TRY(insert_terms.run());
    ids.push_back(id);
    vectors.insert(vectors.end(), w.vector.begin(), w.vector.end());
  }
  auto insert_asset = ZO_TRY(db::Statement::prepare(
      db, "INSERT OR REPLACE INTO assets(asset_id,run_id,asset_name,kind,window_ids,vectors) "
          "VALUES(?1,?2,?3,?4,?5,?6)"));
  ZO_TRY(insert_asset.bind_text(1, asset.id));
  ZO_TRY(insert_asset.bind_text(2, run_id));
  ZO_TRY(insert_asset.bind_text(3, asset.name));
  ZO_TRY(insert_asset.bind_text(4, kind_text(asset.info.kind)));
  ZO_TRY(insert_asset.bind_blob(5, std::as_bytes(std::span<const std::int64_t>(ids))));
  ZO_TRY(insert_asset.bind_blob(6, db::as_bytes(vectors)));
  ZO_TRY(insert_asset.run());
  return tx.commit();
}

// Empties the index when it was written by another embedder (or none, or one recorded in an
// earlier form), and records this one.
Result<void> check_embedder(db::Connection& db, const models::TextEmbedder& embedder) {
  {
    auto s = ZO_TRY(db::Statement::prepare(db, "SELECT value FROM meta WHERE key='embedder'"));
    if (ZO_TRY(s.step())) {
      if (s.text(0) == std::string_view(embedder.identity())) return {};
    }
  }
  auto tx = ZO_TRY(db::Transaction::begin(db));
  ZO_TRY(db::exec(db, "DELETE FROM windows_fts; DELETE FROM claim_embeddings; DELETE FROM windows; DELETE FROM assets;"
                      "DELETE FROM meta WHERE key='synced';"));
  auto s = ZO_TRY(db::Statement::prepare(db, "INSERT OR REPLACE INTO meta(key,value) VALUES('embedder',?1)"));
  ZO_TRY(s.bind_text(1, embedder.identity()));
  ZO_TRY(s.run());
  return tx.commit();
}

// The recorded synchronisation: the generation of the assets table it left, its coverage and its
// inputs, as one blob.
std::string sync_record(std::int64_t generation, const SearchCoverage& c, std::string_view inputs) {
  std::string out(sizeof(std::int64_t) + 4 * sizeof(std::uint64_t), '\0');
  const std::uint64_t counts[4] = {c.indexed, c.unanalyzed, c.unavailable, c.damaged};
  std::memcpy(out.data(), &generation, sizeof generation);
  std::memcpy(out.data() + sizeof generation, counts, sizeof counts);
  out.append(inputs);
  return out;
}

// The coverage of the last full synchronisation when its inputs were these and the assets table
// has not changed since.
Result<std::optional<SearchCoverage>> recorded_sync(db::Connection& db, std::string_view inputs) {
  auto s = ZO_TRY(db::Statement::prepare(
      db, "SELECT (SELECT value FROM meta WHERE key='synced'), (SELECT value FROM meta WHERE key='generation')"));
  if (!ZO_TRY(s.step())) return std::nullopt;
  const auto record = s.blob(0);
  const auto generation = s.integer(1);
  constexpr std::size_t head = sizeof(std::int64_t) + 4 * sizeof(std::uint64_t);
  if (!record || !generation || record->size() != head + inputs.size()) return std::nullopt;
  std::int64_t at = 0;
  std::memcpy(&at, record->data(), sizeof at);
  if (at != *generation || std::memcmp(record->data() + head, inputs.data(), inputs.size()) != 0)
    return std::nullopt;
  std::uint64_t counts[4];
  std::memcpy(counts, record->data() + sizeof at, sizeof counts);
  return SearchCoverage{counts[0], counts[1], counts[2], counts[3]};
}

Result<void> record_sync(db::Connection& db, std::string_view inputs, const SearchCoverage& coverage) {
  auto tx = ZO_TRY(db::Transaction::begin(db));
  std::optional<std::int64_t> generation;
  {
    auto s = ZO_TRY(db::Statement::prepare(db, "SELECT value FROM meta WHERE key='generation'"));
    if (ZO_TRY(s.step())) generation = s.integer(0);
  }
  if (!generation) return tx.commit();
  auto s = ZO_TRY(db::Statement::prepare(db, "INSERT OR REPLACE INTO meta(key,value) VALUES('synced',?1)"));
  ZO_TRY(s.bind_blob(1, std::as_bytes(std::span<const char>(sync_record(*generation, coverage, inputs)))));
  ZO_TRY(s.run());
  return tx.commit();
}

}  // namespace

SearchIndex::SearchIndex(int lock_fd, std::filesystem::path database, std::filesystem::path root)
    : db_(std::make_unique<db::Connection>()), lock_fd_(lock_fd), database_(std::move(database)) {
  db_->file = database_;
  db_->root = std::move(root);
}

SearchIndex::SearchIndex(SearchIndex&& other) noexcept
    : db_(std::move(other.db_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      database_(std::move(other.database_)),
      started_over_(other.started_over_),
      kept_epoch_(other.kept_epoch_) {}

SearchIndex& SearchIndex::operator=(SearchIndex&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::move(other.db_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    database_ = std::move(other.database_);
    started_over_ = other.started_over_;
    kept_epoch_ = other.kept_epoch_;
  }
  return *this;
}

SearchIndex::~SearchIndex() { close(); }

void SearchIndex::disconnect() {
  if (db_) kept::close(*db_);
}

void SearchIndex::close() {
  // Given back while the lock is still held, so that no other holder has written since.
  kept::give_back(database_, std::move(db_), kept_epoch_);
  // Closing the lock file releases the lock.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

bool SearchIndex::damaged() const { return db_ && db_->damaged; }

Result<void> SearchIndex::connect() {
  db::Connection& db = *db_;
  ZO_TRY(db::open(db));
  ZO_TRY(db::exec(db, "PRAGMA journal_mode=WAL;"));
  // Every search reads all stored vectors and the full-text lists: keep them mapped and cached
  // rather than read through the file again each time.
  ZO_TRY(db::exec(db, "PRAGMA mmap_size=1073741824; PRAGMA cache_size=-65536;"));
  std::int64_t format = 0;
  {
    auto s = ZO_TRY(db::Statement::prepare(db, "PRAGMA user_version"));
    if (ZO_TRY(s.step())) format = s.integer(0).value_or(0);
  }
  if (format != index_format) {
    // Another layout (or a fresh file): the index is a cache, so it starts over.
    auto tx = ZO_TRY(db::Transaction::begin(db));
    ZO_TRY(db::exec(db, drop_sql));
    ZO_TRY(db::exec(db, schema_sql));
    ZO_TRY(db::exec(db, fmt::format("PRAGMA user_version={}", index_format).c_str()));
    ZO_TRY(tx.commit());
  } else {
    ZO_TRY(db::exec(db, schema_sql));
  }
  ZO_TRY(db::exec(db, version_sql));
  return {};
}

Result<bool> SearchIndex::start_over() {
  if (started_over_) return false;
  started_over_ = true;
  disconnect();
  // The write-ahead log belongs to the damaged file and goes with it; the shared-memory index is
  // rebuilt from the log, so it goes too. Leftovers of an earlier damaged file are dropped first,
  // so they never pair with this one.
  const std::filesystem::path aside = database_.string() + ".damaged";
  const std::filesystem::path& root = db_->root;
  std::error_code ec;
  // A folder set aside earlier, or one to take this one's place, cannot be renamed over.
  std::error_code kind;
  if (std::filesystem::is_directory(aside, kind) || std::filesystem::is_directory(database_, kind)) {
    std::filesystem::remove_all(aside, ec);
    if (ec) return std::unexpected(zo_basics::file_io_error(aside, ec, root));
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path file = aside.string() + suffix;
    std::filesystem::remove(file, ec);
    if (ec) return std::unexpected(zo_basics::file_io_error(file, ec, root));
  }
  std::filesystem::rename(database_, aside, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(zo_basics::file_io_error(database_, ec, root));
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path file = database_.string() + suffix;
    std::filesystem::rename(file, aside.string() + suffix, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(zo_basics::file_io_error(file, ec, root));
  }
  zo_basics::diagnostic("search index {} was damaged; set aside as {} and started anew\n", database_.string(),
                        aside.string());
  ZO_TRY(connect());
  return true;
}

Result<SearchIndex> SearchIndex::open(const std::filesystem::path& root, const zo_contracts::Project& project) {
  if (!valid_project_id(project.id)) return std::unexpected(ToolError("invalid_project", "工程标识无效"));
  std::error_code ec;
  const std::filesystem::path made = index_folder(root, project.id);
  ZO_TRY(zo_basics::create_folders(made, root));
  // SQLite gets an absolute path with every link resolved, never a name it could read as a URI;
  // errors name the files under the root resolved alike.
  const std::filesystem::path folder = std::filesystem::canonical(made, ec);
  if (ec) return std::unexpected(zo_basics::file_io_error(made, ec, root));
  std::filesystem::path shown_root = std::filesystem::canonical(root, ec);
  if (ec) shown_root = root;

  const std::filesystem::path lock_path = folder / "index.lock";
  int fd;
  do {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return std::unexpected(zo_basics::file_io_error(lock_path, std::error_code(errno, std::system_category()),
                                                    shown_root));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ToolError e = index_error(
        zo_basics::file_error_details(lock_path, std::error_code(errno, std::system_category()), shown_root));
    ::close(fd);
    return std::unexpected(std::move(e));
  }

  SearchIndex index(fd, folder / "index-v5.sqlite", std::move(shown_root));
  ZO_TRY(index.attach());
  return index;
}

Result<void> SearchIndex::attach() {
  if (auto kept = kept::take(database_, kept_epoch_)) {
    kept->root = std::move(db_->root);
    db_ = std::move(kept);
    return {};
  }
  // A folder where the file belongs holds no index: set aside like a damaged file.
  std::error_code kind;
  if (std::filesystem::is_directory(database_, kind)) {
    ZO_TRY(start_over());
    return {};
  }
  if (auto ready = connect(); !ready) {
    if (!damaged()) return std::unexpected(std::move(ready).error());
    ZO_TRY(start_over());
  }
  return {};
}

void SearchIndex::forget(const std::filesystem::path& root, std::string_view project_id) {
  if (!valid_project_id(project_id)) return;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(index_folder(root, project_id), ec);
  if (!ec) kept::forget(folder);
}

Result<SearchCoverage> SearchIndex::synchronize(const zo_contracts::Project& project,
                                                const zo_media::files::MediaFiles& files,
                                                models::TextEmbedder& embedder) {
  ZO_TRY(check_embedder(*db_, embedder));
  // Nothing that decides the outcome changed since the last full pass: nothing to do.
  std::string fields = sync_state::fields(project, files);
  std::optional<std::string> inputs = sync_state::recall(database_, fields);
  std::optional<zo_basics::FileWatch::Mark> mark;
  if (!inputs) {
    // Watched before the files are looked at, so a change from now on shows.
    mark = zo_basics::FileWatch::shared()->mark(sync_state::files_read(project, files));
    inputs = sync_state::inputs(project, files, std::chrono::system_clock::now());
  }
  auto remember = [&] {
    if (mark) sync_state::remember(database_, std::move(fields), std::move(*mark), *inputs);
  };
  if (inputs) {
    if (auto recorded = ZO_TRY(recorded_sync(*db_, *inputs))) {
      remember();
      return *recorded;
    }
  }
  ZO_TRY(db::exec(*db_, "DELETE FROM meta WHERE key='synced'"));
  bool settled = true;  // every asset reached the state its inputs name
  std::optional<std::size_t> dimension;
  SearchCoverage coverage;
  std::set<std::string, std::less<>> loaded_ids;
  auto lookup = ZO_TRY(db::Statement::prepare(*db_, "SELECT run_id,asset_name,kind FROM assets WHERE asset_id=?1"));
  for (const zo_contracts::MediaAsset& asset : project.assets) {
    auto loaded = catalog::load_visual(asset, files, project.id);
    if (!loaded) {
      switch (loaded.error()) {
        case catalog::LoadVisualError::not_understood: ++coverage.unanalyzed; break;
        case catalog::LoadVisualError::source_changed: ++coverage.unavailable; break;
        case catalog::LoadVisualError::unreadable: ++coverage.damaged; break;
      }
      continue;
    }
    ZO_TRY(lookup.bind_text(1, asset.id));
    bool up_to_date = false;
    if (ZO_TRY(lookup.step())) {
      // An unreadable row is rewritten.
      up_to_date = lookup.text(0) == std::string_view(loaded->run_id) && lookup.text(1) == std::string_view(asset.name) &&
                   lookup.text(2) == kind_text(asset.info.kind);
    }
    ZO_TRY(lookup.reset());
    if (!up_to_date) {
      auto windows = build_windows(asset, *loaded, embedder, dimension);
      if (!windows) {
        // Not recorded: the next pass tries again.
        settled = false;
        ++coverage.damaged;
        continue;
      }
      ZO_TRY(write_asset(*db_, asset, loaded->run_id, *windows, dimension.value_or(0)));
    }
    ++coverage.indexed;
    loaded_ids.insert(asset.id);
  }

  std::vector<std::string> stale;
  {
    auto s = ZO_TRY(db::Statement::prepare(*db_, "SELECT asset_id FROM assets"));
    while (ZO_TRY(s.step())) {
      auto id = s.text(0);
      if (!id) return std::unexpected(db::error_of(*db_, "asset_id is not text"));
      if (!loaded_ids.contains(*id)) stale.emplace_back(*id);
    }
  }
  if (!stale.empty()) {
    auto tx = ZO_TRY(db::Transaction::begin(*db_));
    auto remove = ZO_TRY(db::Statement::prepare(*db_, "DELETE FROM assets WHERE asset_id=?1"));
    for (const std::string& id : stale) {
      ZO_TRY(delete_asset_rows(*db_, id));
      ZO_TRY(remove.bind_text(1, id));
      ZO_TRY(remove.run());
    }
    ZO_TRY(tx.commit());
  }
  if (inputs && settled) {
    ZO_TRY(record_sync(*db_, *inputs, coverage));
    remember();
  }
  return coverage;
}

}  // namespace zo_search::index
