// The vectors the search keeps in memory and the synchronisation that finds nothing to do.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "fused.hpp"
#include "stored_root.hpp"
#include "sync_state.hpp"
#include "vectors.hpp"
#include "zo_basics/analysis_document_ext.hpp"
#include "zo_basics/file_watch.hpp"
#include "zo_search/catalog.hpp"
#include "zo_search/index.hpp"
#include "zo_search/service.hpp"
#include "zo_test/files.hpp"
#include "zo_test/forked_write.hpp"
#include "zo_test/temp_dir.hpp"
#include "zo_test/tiny_search_models.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zo_contracts;
using zo_search::index::SearchCoverage;
using zo_search::index::SearchIndex;

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Components over a wide range of magnitudes, so that any other order of the additions shows in
// the last bits of most sums.
TEST(StoredVectors, BlockedSumsEqualTheScalarOnes) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  for (std::size_t dim : {1u, 3u, 8u, 384u}) {
    for (std::size_t rows : {0u, 1u, 7u, 8u, 9u, 33u, 5003u}) {
      SCOPED_TRACE(testing::Message() << dim << " x " << rows);
      std::vector<float> stored(dim * rows), query(dim);
      for (float& v : stored) v = std::ldexp(mantissa(rng), exponent(rng));
      for (float& v : query) v = std::ldexp(mantissa(rng), exponent(rng));
      if (rows > 2) stored[dim] = std::numeric_limits<float>::infinity();
      zo_search::index::vectors::BlockedRows blocked(dim);
      for (std::size_t r = 0; r < rows; ++r) blocked.append(reinterpret_cast<const std::byte*>(stored.data() + r * dim));
      ASSERT_EQ(blocked.size(), rows);
      std::vector<float> sums(rows, 42.0f);
      blocked.dots(query, sums.data());
      std::size_t differing = 0;
      for (std::size_t r = 0; r < rows; ++r) {
        const float scalar =
            zo_search::index::fused::dot(query, reinterpret_cast<const std::byte*>(stored.data() + r * dim));
        if (bits(scalar) != bits(sums[r])) ++differing;
      }
      EXPECT_EQ(differing, 0u);
    }
  }
}

// Whether the synchronisation's inputs tell each change apart from the state before it.
TEST(StoredVectors, SyncInputsChangeWithWhatDecidesTheOutcome) {
  zo_test::TempDir dir;
  const zo_media::files::MediaFiles files(dir.path, {"inbox", "artifacts"});
  const fs::path source = dir.path / "footage" / "a.mov";
  const fs::path result = dir.path / "artifacts" / "p" / "result.json";
  auto reset = [&](Project& p) {
    zo_test::write_text(source.string(), "bytes");
    zo_test::write_text(result.string(), "{\"run\":1}");
    p = Project{};
    p.id = "p";
    MediaAsset a;
    a.id = "a";
    a.name = "a.mov";
    a.source_path = source.string();
    a.analyses = {{analysis::AnalysisTool::visual, "v1", "artifacts/p/result.json", analysis::SourceSignature{5, 1},
                   json::Value::object()}};
    p.assets = {a};
  };
  // A moment far enough ahead for every file to count as settled.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto set_mtime = [](const fs::path& f, long seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  };
  struct Row {
    const char* name;
    std::function<void(Project&)> change;
  };
  const Row rows[] = {
      {"renamed", [](Project& p) { p.assets[0].name = "b.mov"; }},
      {"another kind", [](Project& p) { p.assets[0].info.kind = MediaKind::image; }},
      {"another run", [](Project& p) { p.assets[0].analyses[0].run_id = "v2"; }},
      {"another result path", [](Project& p) { p.assets[0].analyses[0].result_path = "artifacts/p/other.json"; }},
      {"another source signature", [](Project& p) { p.assets[0].analyses[0].source->modified_ms = 2; }},
      {"the visual reference dropped", [](Project& p) { p.assets[0].analyses.clear(); }},
      {"an asset added", [](Project& p) { p.assets.push_back(p.assets[0]); }},
      {"the source rewritten, same size",
       [&](Project&) {
         zo_test::write_text(source.string(), "BYTES");
         set_mtime(source, 1000);
       }},
      {"the result rewritten, same size",
       [&](Project&) {
         zo_test::write_text(result.string(), "{\"run\":2}");
         set_mtime(result, 1000);
       }},
      {"the result replaced", [&](Project&) {
         zo_test::write_text(result.string() + ".new", "{\"run\":1}");
         fs::rename(result.string() + ".new", result);
       }},
      {"the source removed", [&](Project&) { fs::remove(source); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Project p;
    reset(p);
    set_mtime(source, 500);
    set_mtime(result, 500);
    const auto before = zo_search::index::sync_state::inputs(p, files, later);
    ASSERT_TRUE(before);
    EXPECT_EQ(zo_search::index::sync_state::inputs(p, files, later), before);
    row.change(p);
    EXPECT_NE(zo_search::index::sync_state::inputs(p, files, later), before);
  }
  // A file changed just now may change again unseen: no inputs to record.
  Project p;
  reset(p);
  EXPECT_FALSE(zo_search::index::sync_state::inputs(p, files, std::chrono::system_clock::now()));
}

// A data root with one project whose assets have source files and stored visual results.
struct Shelf : zo_search_test::StoredRoot {
  // A visual result of run `run` for the asset: one window per (title, description).
  void understand(const std::string& id, const std::string& run,
                  const std::vector<std::pair<std::string, std::string>>& windows) {
    visual::VisualResult r;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      visual::VisualSegment s;
      s.id = "w" + std::to_string(i + 1);
      s.range = {static_cast<std::int64_t>(i) * 1'000'000, static_cast<std::int64_t>(i + 1) * 1'000'000};
      s.output.title = windows[i].first;
      s.output.description = windows[i].second;
      s.search_terms = "";
      r.segments.push_back(std::move(s));
    }
    store_visual(id, run, r);
  }

  Result<SearchCoverage> synchronize(zo_search::models::TextEmbedder& embedder) {
    auto index = ZO_TRY(SearchIndex::open(dir.path, project));
    return index.synchronize(project, files, embedder);
  }

  // Asset "a" understood as one beach window and synchronised once; then its files age past the
  // clock's granularity, so the next full pass records itself.
  bool settled_after_one_pass(zo_search::models::TextEmbedder& embedder) {
    add("a");
    understand("a", "v1", {{"beach", "sea"}});
    if (!synchronize(embedder)) return false;
    std::this_thread::sleep_for(zo_search::index::sync_state::settle_time + std::chrono::milliseconds(100));
    return true;
  }
};

using zo_search_test::run_sql;

// "asset/window:title" of the hits, sorted.
std::vector<std::string> hit_windows(const zo_search::SearchResult& r) {
  std::vector<std::string> out;
  for (const auto& h : r.second) out.push_back(h.window.asset_id + "/" + h.window.window_id + ":" + h.window.title);
  std::sort(out.begin(), out.end());
  return out;
}

// The vectors held between searches follow every change of the stored rows: a synchronisation
// that rewrote, added or purged assets, and a change made to the table by another connection.
TEST(StoredVectors, HeldVectorsFollowTheStoredRows) {
  zo_test::search::ScopedSearchModels models;
  Shelf s;
  s.add("town");
  s.understand("town", "v1", {{"city", "street"}});
  s.add("harbour");
  s.understand("harbour", "v1", {{"beach", "sea"}});
  zo_search::SearchModels service;
  struct Step {
    const char* name;
    std::function<void(Shelf&)> change;
    std::vector<std::string> hits;  // of "city street"
  };
  const std::vector<Step> steps = {
      {"first search", [](Shelf&) {}, {"town/w1:city"}},
      {"harbour's new run is about the city",
       [](Shelf& s) { s.understand("harbour", "v2", {{"street", "city"}, {"dog", "cat"}}); },
       {"harbour/w1:street", "town/w1:city"}},
      {"town removed", [](Shelf& s) { s.project.assets.erase(s.project.assets.begin()); }, {"harbour/w1:street"}},
      {"a new asset", [](Shelf& s) {
         s.add("avenue");
         s.understand("avenue", "v1", {{"city", "city street"}});
       },
       {"avenue/w1:city", "harbour/w1:street"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(s);
    auto result = service.search(s.dir.path, s.project, s.files, "city street", std::nullopt);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(hit_windows(*result), step.hits);
  }
  // Another connection empties the vectors of one asset: it is left out as damaged.
  run_sql(s.database(), "UPDATE assets SET vectors=zeroblob(4) WHERE asset_id='avenue'");
  auto result = service.search(s.dir.path, s.project, s.files, "city street", std::nullopt);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(hit_windows(*result), std::vector<std::string>{"harbour/w1:street"});
  EXPECT_EQ(result->first, (SearchCoverage{1, 0, 0, 1}));
}

// The stored titles in id order; then marks each, so that a window written anew shows without it.
std::vector<std::string> marked_then(const fs::path& database) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT json_extract(document,'$.title') FROM windows ORDER BY id", -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  EXPECT_EQ(sqlite3_exec(db, R"(UPDATE windows SET document=replace(document,'"title":"','"title":"*'))", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  return out;
}

// Once its files have settled, a synchronisation with nothing to do is recorded and the next one
// stops at the record; a change of the stored assets or of the project still goes through.
TEST(StoredVectors, RecordedSynchronisationStillSeesChanges) {
  zo_test::search::ScopedSearchModels models;
  auto embedder = zo_search::models::TextEmbedder::open();
  ASSERT_TRUE(embedder) << embedder.error().to_string();
  Shelf s;
  auto sync = [&] { return s.synchronize(*embedder); };
  ASSERT_TRUE(s.settled_after_one_pass(*embedder));
  marked_then(s.database());
  struct Step {
    const char* name;
    std::function<void(Shelf&)> change;
    std::vector<std::string> titles;  // before the marks of this step
  };
  const std::vector<Step> steps = {
      {"recorded", [](Shelf&) {}, {"*beach"}},
      {"nothing changed", [](Shelf&) {}, {"**beach"}},
      {"the stored run changed by another connection",
       [](Shelf& s) { run_sql(s.database(), "UPDATE assets SET run_id='v0'"); },
       {"beach"}},
      {"nothing changed again", [](Shelf&) {}, {"*beach"}},
      {"renamed", [](Shelf& s) { s.asset("a").name = "Harbour.mov"; }, {"beach"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(s);
    auto coverage = sync();
    ASSERT_TRUE(coverage) << coverage.error().to_string();
    EXPECT_EQ(*coverage, (SearchCoverage{1, 0, 0, 0}));
    EXPECT_EQ(marked_then(s.database()), step.titles);
  }
}

// A synchronisation that stopped at its record still sees, at the very next one, a visual result
// rewritten in place by another process with its times put back, whether the files are watched
// or keyed by stat.
TEST(StoredVectors, RecordedSynchronisationSeesAChangeFromAnotherProcess) {
  zo_test::search::ScopedSearchModels models;
  auto embedder = zo_search::models::TextEmbedder::open();
  ASSERT_TRUE(embedder) << embedder.error().to_string();
  for (const bool inotify : {true, false}) {
    SCOPED_TRACE(inotify ? "watched" : "keyed by stat");
    zo_basics::FileWatch::ScopedShared watch(
        std::make_shared<zo_basics::FileWatch>(zo_basics::FileWatch::Options{.inotify = inotify}));
    Shelf s;
    auto sync = [&] { return s.synchronize(*embedder); };
    ASSERT_TRUE(s.settled_after_one_pass(*embedder));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sync(), (SearchCoverage{1, 0, 0, 0}));
    const fs::path result = s.dir.path / s.asset("a").analyses[0].result_path;
    ASSERT_TRUE(zo_test::write_in_place_from_child(result, "[[[["));
    EXPECT_EQ(sync(), (SearchCoverage{0, 0, 0, 1}));
  }
}

}  // namespace
