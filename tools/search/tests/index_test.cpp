#include "zo_search/index.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "stored_root.hpp"
#include "zo_basics/analysis_document_ext.hpp"
#include "zo_search/catalog.hpp"
#include "zo_search/service.hpp"
#include "zo_test/files.hpp"
#include "zo_test/layout.hpp"
#include "zo_test/open_files.hpp"
#include "zo_test/temp_dir.hpp"
#include "zo_test/tiny_search_models.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zo_contracts;
using zo_search::index::SearchCoverage;
using zo_search::index::SearchIndex;

// One window of a stored visual result: id, title, description and claims.
struct Segment {
  std::string id;
  std::string title;
  std::string description;
  std::vector<visual::VisualClaim> claims;
};

visual::VisualResult result_of(const std::vector<Segment>& segments) {
  visual::VisualResult r;
  std::int64_t start = 0;
  for (const Segment& s : segments) {
    visual::VisualSegment v;
    v.id = s.id;
    v.range = {start, start + 1'000'000};
    start += 1'000'000;
    v.output.title = s.title;
    v.output.description = s.description;
    v.output.claims = s.claims;
    v.search_terms = "";
    r.segments.push_back(std::move(v));
  }
  visual::VisualFrameEvidence e;
  e.id = "frame-000000";
  r.evidence = {e};
  return r;
}

// A data root with one project whose assets have source files and stored visual results.
struct Root : zo_search_test::StoredRoot {
  // Stores a visual result of run `run` for the asset, replacing its references.
  void understand(const std::string& id, const std::string& run, const std::vector<Segment>& segments) {
    store_visual(id, run, result_of(segments));
  }
};

using zo_search_test::run_sql;

// "asset/window:title" of every stored window, in id order.
std::vector<std::string> stored_windows(const fs::path& database) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT document FROM windows ORDER BY id", -1, &s, nullptr), SQLITE_OK);
  while (sqlite3_step(s) == SQLITE_ROW) {
    auto w = from_json<zo_search::index::IndexedWindow>(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    EXPECT_TRUE(w);
    if (w) out.push_back(w->asset_id + "/" + w->window_id + ":" + w->title);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  std::sort(out.begin(), out.end());
  return out;
}

// Marks every stored title, so that a window written anew shows without the mark.
void mark_windows(const fs::path& database) {
  run_sql(database, R"(UPDATE windows SET document=replace(document,'"title":"','"title":"*'))");
}

Result<SearchCoverage> sync(Root& r, zo_search::models::TextEmbedder& embedder) {
  auto index = ZO_TRY(SearchIndex::open(r.dir.path, r.project));
  return index.synchronize(r.project, r.files, embedder);
}

TEST(IndexSync, NewChangedRenamedRemovedAndUnusable) {
  zo_test::search::ScopedSearchModels models;
  auto embedder = zo_search::models::TextEmbedder::open();
  ASSERT_TRUE(embedder) << embedder.error().to_string();
  Root r;
  struct Step {
    const char* name;
    std::function<void(Root&)> change;
    SearchCoverage coverage;
    std::vector<std::string> windows;  // "*" marks a window left as it was
  };
  const std::vector<Step> steps = {
      {"new assets",
       [](Root& r) {
         r.add("a");
         r.understand("a", "v1", {{"w1", "beach", "sea", {}}, {"w2", "dog", "cat", {}}});
         r.add("b");
         r.understand("b", "v1", {{"w1", "city", "street", {}}});
         r.add("empty");
         r.understand("empty", "v1", {});
       },
       {3, 0, 0, 0},
       {"a/w1:beach", "a/w2:dog", "b/w1:city"}},
      {"nothing changed: nothing written", [](Root&) {}, {3, 0, 0, 0}, {"a/w1:*beach", "a/w2:*dog", "b/w1:*city"}},
      {"a new run of a", [](Root& r) { r.understand("a", "v2", {{"w9", "snow", "mountain", {}}}); },
       {3, 0, 0, 0},
       {"a/w9:snow", "b/w1:**city"}},
      {"b renamed", [](Root& r) { r.asset("b").name = "Harbour.mov"; }, {3, 0, 0, 0}, {"a/w9:*snow", "b/w1:city"}},
      {"a removed, b unanalyzed, a new c with a changed source, a damaged d",
       [](Root& r) {
         r.project.assets.erase(r.project.assets.begin());
         r.asset("b").analyses.clear();
         r.add("c");
         r.understand("c", "v1", {{"w1", "food", "dinner", {}}});
         zo_test::write_text(r.asset("c").source_path, "other bytes");
         r.add("d");
         r.understand("d", "v1", {{"w1", "food", "dinner", {}}});
         zo_test::write_text((r.dir.path / r.asset("d").analyses[0].result_path).string(), "{");
       },
       {1, 1, 1, 1},
       {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change(r);
    auto coverage = sync(r, *embedder);
    ASSERT_TRUE(coverage) << coverage.error().to_string();
    EXPECT_EQ(*coverage, s.coverage);
    EXPECT_EQ(stored_windows(r.database()), s.windows);
    mark_windows(r.database());
  }
}

// An index written by another embedder (other weights or another dimension), or in another
// layout, is emptied and rebuilt.
TEST(IndexSync, OtherEmbedderOrLayoutRebuilds) {
  zo_test::search::ScopedSearchModels models;
  auto embedder = zo_search::models::TextEmbedder::open();
  ASSERT_TRUE(embedder) << embedder.error().to_string();
  struct Row {
    const char* name;
    std::string damage;
    std::string title;
  };
  const Row rows[] = {
      {"same embedder", "", "*beach"},
      {"other weights", "UPDATE meta SET value=zeroblob(32)", "beach"},
      {"other dimension", "UPDATE meta SET value=zeroblob(12)", "beach"},
      {"no record of the embedder", "DELETE FROM meta", "beach"},
      {"another layout", "PRAGMA user_version=7", "beach"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Root r;
    r.add("a");
    r.understand("a", "v1", {{"w1", "beach", "sea", {}}});
    ASSERT_TRUE(sync(r, *embedder));
    mark_windows(r.database());
    if (!row.damage.empty()) run_sql(r.database(), row.damage);
    auto coverage = sync(r, *embedder);
    ASSERT_TRUE(coverage) << coverage.error().to_string();
    EXPECT_EQ(*coverage, (SearchCoverage{1, 0, 0, 0}));
    EXPECT_EQ(stored_windows(r.database()), std::vector<std::string>{"a/w1:" + row.title});
  }
}

// The embedder is known by its files: another "model.onnx" or "tokenizer.json" (even one that
// gives the same vectors) rebuilds the index, the same files keep it.
TEST(IndexSync, OtherEmbedderFilesRebuild) {
  struct Row {
    const char* name;
    std::function<void(const zo_test::search::ScopedSearchModels&)> change;
    std::string title;
  };
  const Row rows[] = {
      {"the same files", [](const auto&) {}, "*beach"},
      {"another model.onnx",
       [](const auto& m) { m.use_variant(m.embedder(), "embed_sunset_zero.onnx"); },
       "beach"},
      {"another tokenizer.json",
       [](const auto& m) {
         std::ofstream(m.embedder() / "tokenizer.json", std::ios::app) << "\n";
       },
       "beach"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zo_test::search::ScopedSearchModels models;
    Root r;
    r.add("a");
    r.understand("a", "v1", {{"w1", "beach", "sea", {}}});
    {
      auto embedder = zo_search::models::TextEmbedder::open();
      ASSERT_TRUE(embedder) << embedder.error().to_string();
      ASSERT_TRUE(sync(r, *embedder));
    }
    mark_windows(r.database());
    row.change(models);
    auto embedder = zo_search::models::TextEmbedder::open();
    ASSERT_TRUE(embedder) << embedder.error().to_string();
    auto coverage = sync(r, *embedder);
    ASSERT_TRUE(coverage) << coverage.error().to_string();
    EXPECT_EQ(*coverage, (SearchCoverage{1, 0, 0, 0}));
    EXPECT_EQ(stored_windows(r.database()), std::vector<std::string>{"a/w1:" + row.title});
  }
}

TEST(IndexOpen, RefusedIdsAndTheCanonicalDatabase) {
  zo_test::TempDir dir;
  for (const char* id : {"", "a/b", "a b", "..", "ü", "a\nb"}) {
    SCOPED_TRACE(id);
    Project p;
    p.id = id;
    auto index = SearchIndex::open(dir.path, p);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().code, "invalid_project");
    EXPECT_EQ(index.error().message, "工程标识无效");
    EXPECT_FALSE(fs::exists(dir.path / ".cache"));
  }
  // Through a link and a relative part, SQLite gets the resolved absolute path.
  fs::create_directories(dir.path / "real");
  fs::create_symlink(dir.path / "real", dir.path / "link");
  Project p;
  p.id = "p-1_A";
  auto index = SearchIndex::open(dir.path / "link" / ".." / "link", p);
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_EQ(index->database(), dir.path / "real" / ".cache" / "media-search" / "p-1_A" / "index-v5.sqlite");
  EXPECT_TRUE(fs::exists(index->database()));
  EXPECT_TRUE(fs::exists(dir.path / "real" / ".cache" / "media-search" / "p-1_A" / "index.lock"));
}

// A file of the index that cannot be opened is named under the data root, also one reached through
// a link: the lock file as a file error, the database as the index error with SQLite's cause.
TEST(IndexOpen, FilesThatCannotBeOpenedAreNamedUnderTheRoot) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& folder)> spoil;
    std::string code;
    std::string details;
  };
  const Row rows[] = {
      {"a folder where the lock file belongs",
       [](const fs::path& folder) { fs::create_directories(folder / "index.lock"); }, "io_error",
       ".cache/media-search/p1/index.lock: Is a directory (os error 21)"},
      {"the database a link into a missing folder",
       [](const fs::path& folder) { fs::create_symlink(folder / "missing" / "db", folder / "index-v5.sqlite"); },
       "search_index_error",
       ".cache/media-search/p1/index-v5.sqlite: unable to open database file (SQLITE_CANTOPEN): No such file or "
       "directory (os error 2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zo_test::TempDir dir;
    fs::create_directories(dir.path / "real" / ".cache" / "media-search" / "p1");
    fs::create_symlink(dir.path / "real", dir.path / "link");
    row.spoil(dir.path / "real" / ".cache" / "media-search" / "p1");
    Project p;
    p.id = "p1";
    auto index = SearchIndex::open(dir.path / "link", p);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().code, row.code);
    EXPECT_EQ(index.error().details, row.details);
  }
}

// Starting over sets the file aside and leaves an empty index; only once per opened index.
TEST(IndexOpen, StartsOverOncePerOpen) {
  zo_test::search::ScopedSearchModels models;
  auto embedder = zo_search::models::TextEmbedder::open();
  ASSERT_TRUE(embedder) << embedder.error().to_string();
  Root r;
  r.add("a");
  r.understand("a", "v1", {{"w1", "beach", "sea", {}}});
  ASSERT_TRUE(sync(r, *embedder));
  auto index = SearchIndex::open(r.dir.path, r.project);
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_FALSE(index->damaged());
  auto first = index->start_over();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(*first);
  EXPECT_TRUE(fs::exists(r.database().string() + ".damaged"));
  auto second = index->start_over();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_FALSE(*second);
  auto coverage = index->synchronize(r.project, r.files, *embedder);
  ASSERT_TRUE(coverage) << coverage.error().to_string();
  EXPECT_EQ(*coverage, (SearchCoverage{1, 0, 0, 0}));
  index = std::unexpected(ToolError());
  EXPECT_EQ(stored_windows(r.database()), std::vector<std::string>{"a/w1:beach"});
  EXPECT_EQ(stored_windows(r.database().string() + ".damaged"), std::vector<std::string>{"a/w1:beach"});
}

// Whether a process waits for a flock on the file (a "->" line of /proc/locks names its inode).
bool lock_waiter_on(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line))
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(inode) != std::string::npos)
      return true;
  return false;
}

TEST(IndexOpen, SecondOpenerOfAProjectWaits) {
  zo_test::TempDir dir;
  Project p1, p2;
  p1.id = "p1";
  p2.id = "p2";
  std::optional<SearchIndex> first(*SearchIndex::open(dir.path, p1));
  // Another project does not wait.
  ASSERT_TRUE(SearchIndex::open(dir.path, p2));

  std::atomic<bool> opened = false;
  std::thread second([&] {
    auto index = SearchIndex::open(dir.path, p1);
    EXPECT_TRUE(index);
    opened = true;
  });
  const fs::path lock = dir.path / ".cache" / "media-search" / "p1" / "index.lock";
  while (!lock_waiter_on(lock)) std::this_thread::yield();
  EXPECT_FALSE(opened);
  first.reset();
  second.join();
  EXPECT_TRUE(opened);
}

// The searches of a project whose windows the tiny models place by topic: sea, mountain, city.
struct Footage : Root {
  Footage() {
    add("beach");
    understand("beach", "v1",
               {{"w1", "beach", "sea",
                 {{"dog", visual::VisualClaimKind::inference, {"frame-000000"}, {}},
                  {"ocean", visual::VisualClaimKind::observation, {"frame-000000"}, {}},
                  {"dinner", visual::VisualClaimKind::observation, {"frame-000000"}, {}}}}});
    add("hills");
    understand("hills", "v1", {{"w1", "mountain", "snow", {}}});
    add("town");
    understand("town", "v1", {{"w1", "city", "street", {}}, {"w2", "street", "city", {}}});
  }
};

struct Found {
  std::string window;  // asset/window
  std::optional<std::uint64_t> claim;
  bool reranked;
};

std::vector<Found> found(const std::vector<zo_search::index::SearchHit>& hits) {
  std::vector<Found> out;
  for (const auto& h : hits)
    out.push_back({h.window.asset_id + "/" + h.window.window_id, h.matched_claim_index, h.rerank_score.has_value()});
  return out;
}

TEST(SearchService, OrdersFollowTheModels) {
  zo_test::search::ScopedSearchModels models;
  Footage r;
  zo_search::SearchModels service;
  struct Row {
    const char* query;
    std::optional<MediaKind> kind;
    std::vector<std::string> windows;
    std::optional<std::uint64_t> first_claim;
    bool first_reranked;
    bool reranker_open;
  };
  const Row rows[] = {
      {"beach image", MediaKind::image, {}, std::nullopt, false, false},
      // The other topics score -5 with the reranker and are dropped.
      {"ocean", std::nullopt, {"beach/w1"}, 1, true, true},
      {"  city  ", std::nullopt, {"town/w1", "town/w2"}, std::nullopt, true, true},
      // The asset-name match comes first and is never reranked.
      {"HILLS.mov", std::nullopt, {"hills/w1"}, std::nullopt, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    auto result = service.search(r.dir.path, r.project, r.files, row.query, row.kind);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->first, (SearchCoverage{3, 0, 0, 0}));
    std::vector<std::string> windows;
    for (const Found& f : found(result->second)) windows.push_back(f.window);
    EXPECT_EQ(windows, row.windows);
    if (!result->second.empty()) {
      EXPECT_EQ(result->second[0].matched_claim_index, row.first_claim);
      EXPECT_EQ(result->second[0].rerank_score.has_value(), row.first_reranked);
    }
    EXPECT_TRUE(service.embedder_open());
    EXPECT_EQ(service.reranker_open(), row.reranker_open);
  }
  auto blank = service.search(r.dir.path, r.project, r.files, "  ", std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code, "invalid_query");
}

// One unreadable stored row leaves its asset out as damaged; the rest is searched.
TEST(SearchService, DamagedRowsAreLeftOut) {
  zo_test::search::ScopedSearchModels models;
  struct Row {
    const char* name;
    std::string damage;
  };
  const Row rows[] = {
      {"a document that does not read", "UPDATE windows SET document='{}' WHERE asset_id='town'"},
      {"window vectors of another length", "UPDATE assets SET vectors=zeroblob(4) WHERE asset_id='town'"},
      {"a claim vector of another length", "UPDATE claim_embeddings SET embedding=zeroblob(4)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Footage r;
    zo_search::SearchModels service;
    ASSERT_TRUE(service.search(r.dir.path, r.project, r.files, "city", std::nullopt));
    run_sql(r.database(), row.damage);
    // The damaged asset is up to date for the synchronisation, so its rows stay as they are.
    for (const char* query : {"city", "ocean"}) {
      SCOPED_TRACE(query);
      auto result = service.search(r.dir.path, r.project, r.files, query, std::nullopt);
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(result->first.damaged, 1u);
      EXPECT_EQ(result->first.indexed, 2u);
    }
    auto ocean = service.search(r.dir.path, r.project, r.files, "ocean", std::nullopt);
    ASSERT_TRUE(ocean);
    ASSERT_EQ(ocean->second.size(), 1u);
    EXPECT_EQ(ocean->second[0].window.asset_id, "beach");
  }
}

// Overwrites the first page of a table of the database with junk.
void overwrite_page_of(const fs::path& database, const std::string& table) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  std::int64_t page = 0, page_size = 0;
  sqlite3_stmt* s = nullptr;
  const std::string query = "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master WHERE name='" +
                            table + "'";
  EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr), SQLITE_OK);
  if (sqlite3_step(s) == SQLITE_ROW) {
    page = sqlite3_column_int64(s, 0);
    page_size = sqlite3_column_int64(s, 1);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  ASSERT_GT(page, 1);
  ASSERT_GT(page_size, 0);
  std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((page - 1) * page_size);
  const std::string junk(static_cast<std::size_t>(page_size), 'j');
  file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  ASSERT_TRUE(file.good());
}

// "ocean" searched over the Footage: all three assets indexed, the beach found alone.
void expect_only_the_beach(const zo_contracts::Result<zo_search::SearchResult>& result) {
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->first, (SearchCoverage{3, 0, 0, 0}));
  ASSERT_EQ(result->second.size(), 1u);
  EXPECT_EQ(result->second[0].window.asset_id, "beach");
}

// A damaged index file is set aside beside it, kept, and the index rebuilt for the search.
TEST(SearchService, DamagedIndexFileIsSetAsideAndRebuilt) {
  zo_test::search::ScopedSearchModels models;
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Row rows[] = {
      {"truncated", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
      {"truncated inside its header", [](const fs::path& f) { fs::resize_file(f, 60); }},
      {"overwritten with junk",
       [](const fs::path& f) { zo_test::write_text(f, std::string(fs::file_size(f), 'j')); }},
      // Found only once the synchronisation reads the table, after the index has opened.
      {"the page of one table overwritten", [](const fs::path& f) { overwrite_page_of(f, "assets"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Footage r;
    zo_search::SearchModels service;
    ASSERT_TRUE(service.search(r.dir.path, r.project, r.files, "ocean", std::nullopt));
    row.damage(r.database());
    const std::string damaged = zo_test::read_text(r.database());
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      auto result = service.search(r.dir.path, r.project, r.files, "ocean", std::nullopt);
      expect_only_the_beach(result);
    }
    EXPECT_EQ(zo_test::read_text(r.database().string() + ".damaged"), damaged);
    EXPECT_EQ(stored_windows(r.database()), (std::vector<std::string>{"beach/w1:beach", "hills/w1:mountain",
                                                                      "town/w1:city", "town/w2:street"}));
  }
}

// A folder in place of the index file is set aside like a damaged file, also over a damaged file
// or folder set aside before, and the index rebuilt for the search.
TEST(SearchService, FolderInPlaceOfTheIndexIsSetAsideAndRebuilt) {
  zo_test::search::ScopedSearchModels models;
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> earlier;  // makes what lies set aside already
  };
  const Row rows[] = {
      {"nothing set aside before", [](const fs::path&) {}},
      {"a damaged file set aside before", [](const fs::path& aside) { zo_test::write_text(aside, "old"); }},
      {"a folder set aside before", [](const fs::path& aside) { zo_test::write_text(aside / "old", "old"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Footage r;
    const fs::path aside = r.database().string() + ".damaged";
    row.earlier(aside);
    zo_test::write_text(r.database() / "stray", "kept");
    zo_search::SearchModels service;
    auto result = service.search(r.dir.path, r.project, r.files, "ocean", std::nullopt);
    expect_only_the_beach(result);
    EXPECT_TRUE(fs::is_regular_file(r.database()));
    EXPECT_EQ(zo_test::read_text(aside / "stray"), "kept");
  }
}

// The index no longer embeds a text of its own: a model that cannot embed one particular text
// searches as long as the footage and the query embed.
TEST(SearchService, SearchesWithAModelThatCannotEmbedSomeText) {
  zo_test::search::ScopedSearchModels models;
  models.use_variant(models.embedder(), "embed_sunset_zero.onnx");
  Footage r;
  zo_search::SearchModels service;
  auto result = service.search(r.dir.path, r.project, r.files, "ocean", std::nullopt);
  expect_only_the_beach(result);
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A query past the bounds is refused before a model or the index is touched; one at the bounds
// is searched.
// The index's connection stays open between searches, but never answers for a file that changed
// behind it: the next search reads the file as it is now.
TEST(SearchService, KeptConnectionFollowsTheFileBehindIt) {
  zo_test::search::ScopedSearchModels models;
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string title;  // of the hit for "ocean" afterwards
  };
  const Row rows[] = {
      {"replaced by a copy with other titles",
       [](const fs::path& f) {
         const fs::path copy = f.string() + ".copy";
         fs::copy_file(f, copy);
         mark_windows(copy);
         fs::rename(copy, f);
       },
       "*beach"},
      {"replaced by a copy whose other titles are still in its log",
       [](const fs::path& f) {
         const fs::path copy = f.string() + ".copy";
         fs::copy_file(f, copy);
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
         int keep = 1;
         sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
         sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
         EXPECT_EQ(sqlite3_exec(db, R"(UPDATE windows SET document=replace(document,'"title":"','"title":"*'))",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
         ASSERT_GT(fs::file_size(copy.string() + "-wal"), 0u);
         fs::remove(copy.string() + "-shm");
         fs::rename(copy.string() + "-wal", f.string() + "-wal");
         fs::rename(copy, f);
       },
       "*beach"},
      // Rebuilt in its place by the next search.
      {"removed",
       [](const fs::path& f) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(f.string() + suffix);
       },
       "beach"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Footage r;
    zo_search::SearchModels service;
    ASSERT_TRUE(service.search(r.dir.path, r.project, r.files, "ocean", std::nullopt));
    row.change(r.database());
    auto result = service.search(r.dir.path, r.project, r.files, "ocean", std::nullopt);
    ASSERT_TRUE(result) << result.error().to_string();
    ASSERT_EQ(result->second.size(), 1u);
    EXPECT_EQ(result->second[0].window.title, row.title);
    const std::string mark = row.title.starts_with('*') ? "*" : "";
    EXPECT_EQ(stored_windows(r.database()),
              (std::vector<std::string>{"beach/w1:" + mark + "beach", "hills/w1:" + mark + "mountain",
                                        "town/w1:" + mark + "city", "town/w2:" + mark + "street"}));
  }
}

// Nothing of a project's index stays open once the project goes, also when the index is open then.
TEST(SearchService, KeptConnectionClosesWhenTheProjectGoes) {
  zo_test::search::ScopedSearchModels models;
  for (const bool open_then : {false, true}) {
    SCOPED_TRACE(open_then);
    Footage r;
    zo_search::SearchModels service;
    ASSERT_TRUE(service.search(r.dir.path, r.project, r.files, "ocean", std::nullopt));
    EXPECT_TRUE(zo_test::open_in_process(r.database()));
    {
      std::optional<SearchIndex> held;
      if (open_then) {
        auto opened = SearchIndex::open(r.dir.path, r.project);
        ASSERT_TRUE(opened);
        held.emplace(std::move(*opened));
      }
      SearchIndex::forget(r.dir.path, r.project.id);
    }
    EXPECT_FALSE(zo_test::open_in_process(r.database()));
  }
}

TEST(SearchService, OverLongQueriesAreRefusedFirst) {
  zo_test::search::ScopedSearchModels models;
  using zo_search::index::max_query_characters;
  using zo_search::index::max_query_terms;
  struct Row {
    const char* name;
    std::string query;
    bool refused;
  };
  // n ideographs in a row are n terms and n - 1 pairs.
  const std::size_t half = max_query_terms / 2;
  const Row rows[] = {
      {"100 kB of CJK text", repeated("海边", 17'000), true},
      {"one character too many", std::string(max_query_characters + 1, 'a'), true},
      {"one term too many", repeated("海", half + 1), true},
      {"one ideograph repeated: every repeat is a term", repeated("海", max_query_characters), true},
      {"every character allowed, blanks around", "  " + std::string(max_query_characters, 'a') + "  ", false},
      {"every term allowed", repeated("海", half) + " a", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Footage r;
    zo_search::SearchModels service;
    auto result = service.search(r.dir.path, r.project, r.files, row.query, std::nullopt);
    ASSERT_EQ(!result, row.refused) << (result ? "" : result.error().to_string());
    if (!row.refused) continue;
    EXPECT_EQ(result.error().code, "invalid_query");
    EXPECT_EQ(result.error().message, "搜索内容过长，请缩短后再试");
    EXPECT_FALSE(service.embedder_open());
    EXPECT_FALSE(fs::exists(r.dir.path / ".cache"));
    // The index refuses it too.
    auto embedder = zo_search::models::TextEmbedder::open();
    ASSERT_TRUE(embedder) << embedder.error().to_string();
    auto index = SearchIndex::open(r.dir.path, r.project);
    ASSERT_TRUE(index) << index.error().to_string();
    auto found = index->search_profiled(row.query, std::nullopt, *embedder);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, "invalid_query");
  }
}

}  // namespace

// Started without a models folder of its own, the studio keeps its models under the data root; the
// search opens them there, whatever the current folder is.
TEST(SearchService, OpensTheModelsUnderTheDataRoot) {
  const zo_test::ScopedLayout no_fixed_folders;
  Footage r;
  fs::create_directories(r.dir.path / ".tools" / "models");
  fs::copy(zo_test::search::made_search_models(), r.dir.path / ".tools" / "models", fs::copy_options::recursive);
  zo_search::SearchModels service;
  auto result = service.search(r.dir.path, r.project, r.files, "ocean", std::nullopt);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(service.embedder_open());
  EXPECT_TRUE(service.reranker_open());
  EXPECT_FALSE(result->second.empty());
}
