#pragma once
// The per-project search index: one SQLite database (with FTS5) under the data root that holds,
// for every understood window of every analysed asset, the window's document, its text vector,
// the vectors of its grounded claims and its full-text terms. It is a cache of the visual
// understanding results: `synchronize` brings it in line with the project, the search reads it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/claim.hpp"
#include "zo_contracts/visual/evidence.hpp"
#include "zo_contracts/visual/scene_facts.hpp"
#include "zo_media/files.hpp"
#include "zo_search/models.hpp"
#include "zo_search/terms.hpp"

namespace zo_search::index {

namespace db {
struct Connection;
}

// The stored description of one window; what a search hit shows.
struct IndexedWindow {
  std::string asset_id;
  std::string asset_name;
  zo_contracts::MediaKind kind = zo_contracts::MediaKind::video;
  std::string run_id;
  std::string window_id;
  zo_contracts::analysis::TimeRange range;
  std::string title;
  std::string description;
  std::vector<zo_contracts::visual::VisualClaim> claims;
  // The frames cited by at least one of the claims, in the result's order.
  std::vector<zo_contracts::visual::VisualFrameEvidence> evidence;
  zo_contracts::visual::SceneFacts scene;

  friend bool operator==(const IndexedWindow&, const IndexedWindow&) = default;
};
ZO_RECORD(IndexedWindow, ZO_F(asset_id), ZO_F(asset_name), ZO_F(kind), ZO_F(run_id), ZO_F(window_id), ZO_F(range),
          ZO_F(title), ZO_F(description), ZO_F(claims), ZO_F(evidence), ZO_F(scene).def())

// How the project's assets stand after a synchronisation; each asset is counted once.
struct SearchCoverage {
  std::uint64_t indexed = 0;      // understood windows in the index
  std::uint64_t unanalyzed = 0;   // no visual analysis
  std::uint64_t unavailable = 0;  // source missing or changed since the analysis
  std::uint64_t damaged = 0;      // analysis result, its embedding or its stored rows unusable

  friend bool operator==(const SearchCoverage&, const SearchCoverage&) = default;
};
ZO_RECORD(SearchCoverage, ZO_F(indexed), ZO_F(unanalyzed), ZO_F(unavailable), ZO_F(damaged))

// One search result. Written only; a float that is not finite is written as null.
struct SearchHit {
  IndexedWindow window;
  double score = 0;  // fused reciprocal-rank score; 0 for a window found by its asset's name alone
  float semantic_similarity = 0;
  std::optional<std::uint64_t> matched_claim_index;
  std::optional<float> matched_claim_similarity;
  std::optional<float> rerank_score;
};

// What a search found, with the time its three stages took (diagnostics only) and the assets
// whose stored rows could not be read and were left out.
struct ProfiledSearch {
  std::vector<SearchHit> hits;
  std::chrono::nanoseconds embedding{0};
  std::chrono::nanoseconds vector_ranking{0};
  std::chrono::nanoseconds full_text_ranking{0};
  std::vector<std::string> damaged_assets;  // sorted, unique
};

// The bounds of a query, far above any real one (a long sentence has a few hundred characters
// and fewer than a hundred terms). FTS5 evaluates every term of the expression as a phrase of its
// own, repeats included, so its cost grows with each one: a term bound counts them all, not only
// the distinct ones (a run of one ideograph is two distinct terms but twice as many phrases as it
// has characters). Characters are code points of the trimmed query.
inline constexpr std::size_t max_query_characters = 2000;
inline constexpr std::size_t max_query_terms = 256;

// The refusal ("invalid_query") of a query past those bounds, measured after trimming; none for
// one within them.
std::optional<zo_contracts::ToolError> query_out_of_bounds(std::string_view query);

// Whether `name` equals `query` with only ASCII letters compared regardless of case.
bool name_matches(std::string_view name, std::string_view query);

class SearchIndex {
 public:
  // Takes the project's index lock under `root` (waiting for another holder to drop it), then
  // opens or creates the database; closing the index keeps its connection open for the next
  // opener while nothing else changes the database's files. A database file that SQLite finds damaged is set aside and
  // started anew (`start_over`). Only the project's id is read.
  static zo_contracts::Result<SearchIndex> open(const std::filesystem::path& root,
                                                const zo_contracts::Project& project);

  // Closes what the process keeps open of the project's index between searches (its connection);
  // for a project that goes. An index open at the time is closed when it is.
  static void forget(const std::filesystem::path& root, std::string_view project_id);

  // Whether a failure of this index showed its database file damaged: SQLite found it malformed
  // (SQLITE_CORRUPT) or not a database at all (SQLITE_NOTADB), e.g. truncated or overwritten.
  bool damaged() const;

  // Sets the database file aside beside it, with ".damaged" added (replacing an earlier damaged
  // copy, so at most one is kept), and starts an empty index in its place for the next
  // synchronisation to fill. At most once per opened index: false, with nothing done, when it was
  // already done.
  zo_contracts::Result<bool> start_over();

  // Brings the index in line with the project's visual understanding results: new and changed
  // assets are embedded and written, removed and no longer usable ones purged. An index written by
  // another embedder (other model files: `TextEmbedder::identity`) is emptied and rebuilt.
  zo_contracts::Result<SearchCoverage> synchronize(const zo_contracts::Project& project,
                                                   const zo_media::files::MediaFiles& files,
                                                   models::TextEmbedder& embedder);

  // Ranks every stored window of the requested kind by vector similarity and by full-text match,
  // fuses both rankings, puts windows of an asset named like the query first and keeps 30.
  zo_contracts::Result<ProfiledSearch> search_profiled(std::string_view query,
                                                       std::optional<zo_contracts::MediaKind> kind,
                                                       models::TextEmbedder& embedder);

  // The database file of the open index.
  const std::filesystem::path& database() const { return database_; }

  SearchIndex(SearchIndex&& other) noexcept;
  SearchIndex& operator=(SearchIndex&& other) noexcept;
  ~SearchIndex();

 private:
  // `root`: the data root, resolved like `database`, that errors name the index's files under.
  SearchIndex(int lock_fd, std::filesystem::path database, std::filesystem::path root);
  // Takes the connection kept open since the last holder closed the index, while its files are
  // unchanged, or else opens it (`connect`, and `start_over` for a damaged file).
  zo_contracts::Result<void> attach();
  // Opens the database file and brings its layout up to date.
  zo_contracts::Result<void> connect();
  void disconnect();
  void close();

  std::unique_ptr<db::Connection> db_;
  int lock_fd_ = -1;
  std::filesystem::path database_;
  bool started_over_ = false;
  std::uint64_t kept_epoch_ = 0;
};

// The version of the stored layout; a database of another version is emptied and rebuilt.
inline constexpr int index_format = 1;

// The index error: "search_index_error" with the given details.
zo_contracts::ToolError index_error(std::string_view details);

}  // namespace zo_search::index

template <>
struct zo_contracts::json::Custom<zo_search::index::SearchHit> {
  static void read(In& in, const Value& v, zo_search::index::SearchHit& out);
  static void write(Writer& w, const zo_search::index::SearchHit& hit);
};
