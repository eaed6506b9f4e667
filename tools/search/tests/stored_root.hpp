#pragma once
// Test support: a data root with one project "p1" whose assets have source files and stored visual
// results, the path of its search index, and direct SQL on that index.

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "zo_basics/analysis_document_ext.hpp"
#include "zo_search/catalog.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

namespace zo_search_test {

struct StoredRoot {
  zo_test::TempDir dir;
  zo_media::files::MediaFiles files{dir.path, {"inbox", "artifacts"}};
  zo_contracts::Project project;

  StoredRoot() { project.id = "p1"; }

  // A new asset of `kind` whose source file "footage/<id>.mov" holds a few bytes.
  zo_contracts::MediaAsset& add(const std::string& id,
                                zo_contracts::MediaKind kind = zo_contracts::MediaKind::video) {
    zo_contracts::MediaAsset a;
    a.id = id;
    a.name = id + ".mov";
    a.info.kind = kind;
    a.source_path = (dir.path / "footage" / a.name).string();
    zo_test::write_text(a.source_path, "bytes of " + id);
    const auto sig = zo_search::catalog::source_on_disk(a.source_path);
    EXPECT_TRUE(sig);
    if (sig) {
      a.source_size = sig->size;
      a.source_modified_ms = sig->modified_ms;
    }
    project.assets.push_back(std::move(a));
    return project.assets.back();
  }

  zo_contracts::MediaAsset& asset(const std::string& id) { return *project.find_asset(id); }

  // Stores `result` as the visual result of run `run` for the asset, replacing its references.
  void store_visual(const std::string& id, const std::string& run, const zo_contracts::visual::VisualResult& result) {
    namespace analysis = zo_contracts::analysis;
    zo_contracts::MediaAsset& a = asset(id);
    const analysis::AnalysisDocument doc = zo_basics::make_analysis_document(
        analysis::AnalysisTool::visual, &a, run, zo_contracts::json::Value::object(), result);
    const std::string folder = "artifacts/p1/" + id + "-" + run;
    ASSERT_TRUE(zo_basics::write_analysis_document(dir.path / folder, doc));
    a.analyses = {{analysis::AnalysisTool::visual, run, folder + "/result.json",
                   analysis::SourceSignature{a.source_size, a.source_modified_ms},
                   zo_contracts::json::Value::object()}};
  }

  std::filesystem::path database() const { return dir.path / ".cache" / "media-search" / "p1" / "index-v5.sqlite"; }
};

// Direct SQL on the index file, for what the tests look at or damage.
inline void run_sql(const std::filesystem::path& database, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

}  // namespace zo_search_test
