/*
 * Checks the catalog readers against real files in a temporary data root. An asset is made first,
 * signed with the size and time of its file; storing an analysis then writes a document and
 * appends a reference that repeats the signature. The tests damage one link of that chain (source,
 * reference, document or path) and expect load_visual to give a reason and quality_issues an empty
 * list. The catalog tests check how those reasons reach a project's missing assets. Changes to the
 * source have to come after the asset is made, or the new state would simply become the signed
 * one.
 */
#include "zo_search/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "sync_state.hpp"
#include "zo_basics/analysis_document_ext.hpp"
#include "zo_quality/quality.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace zo_contracts;
using analysis::AnalysisDocument;
using analysis::AnalysisReference;
using analysis::AnalysisTool;
using zo_search::catalog::LoadVisualError;

// The title follows from the id, so results built from different ids compare unequal and a test
// can tell which stored document was returned.
visual::VisualResult result_with(std::string segment_id) {
  visual::VisualResult r;
  visual::VisualSegment s;
  s.id = std::move(segment_id);
  s.range = {0, 2'000'000};
  s.output.title = "title of " + s.id;
  s.output.scene.people = visual::PeoplePresence::few;
  r.segments = {s};
  return r;
}

// A data root with one project's footage and stored analysis documents.
struct Root {
  // Declared before files, which is initialised from its path: members are constructed in
  // declaration order.
  zo_test::TempDir dir;
  zo_media::files::MediaFiles files{dir.path, {"inbox", "artifacts"}};

  // An asset whose source file exists and whose signature is the file's.
  MediaAsset asset(const std::string& id) {
    MediaAsset a;
    a.id = id;
    a.name = id + ".mov";
    a.info.kind = MediaKind::video;
    a.info.duration_us = 2'000'000;
    a.info.width = 1920;
    a.info.height = 1080;
    a.source_path = (dir.path / "footage" / a.name).string();
    // The file must exist before the signature is read, because size and modification time come
    // from the disk.
    zo_test::write_text(a.source_path, "bytes of " + id);
    const auto sig = zo_search::catalog::source_on_disk(a.source_path);
    EXPECT_TRUE(sig);
    a.source_size = sig->size;
    a.source_modified_ms = sig->modified_ms;
    return a;
  }

  // Writes a document of `tool` for the asset under "artifacts/p/<run>" and adds the reference.
  AnalysisReference& store(MediaAsset& a, AnalysisTool tool, const std::string& run, analysis::AnalysisData data,
                           const std::function<void(AnalysisDocument&)>& change = {}) {
    AnalysisDocument doc = zo_basics::make_analysis_document(tool, &a, run, json::Value::object(), std::move(data));
    // The change runs after the document is built and before it is written, so it reaches the
    // stored file alone: the reference appended below keeps the unchanged run and signature. That
    // is how rows make the two disagree.
    if (change) change(doc);
    const std::string folder = "artifacts/p/" + run;
    EXPECT_TRUE(zo_basics::write_analysis_document(dir.path / folder, doc));
    a.analyses.push_back({tool, run, folder + "/result.json",
                          analysis::SourceSignature{a.source_size, a.source_modified_ms}, json::Value::object()});
    // This refers into a.analyses, so another store on the same asset may reallocate the vector
    // and leave it dangling. Use it before storing again.
    return a.analyses.back();
  }
};

void set_mtime(const fs::path& path, std::int64_t sec, long nsec) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The same size, a modification time three seconds later.
void touch(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Whole seconds are added and the nanoseconds kept, so the signature's milliseconds grow by 3000
  // while the size gives nothing away.
  set_mtime(path, st.st_mtim.tv_sec + 3, st.st_mtim.tv_nsec);
}

// Each row stores documents for one asset and may then disturb them or the source. Rows that
// expect unreadable leave the source file and the reference's signature matching, so the fault
// lies in the reference's run or path, or in the document.
TEST(LoadVisual, ReasonsAndSuccessOnStoredDocuments) {
  struct Row {
    const char* label;
    std::function<void(Root&, MediaAsset&)> setup;
    std::optional<LoadVisualError> want;  // none: the result of run "v1"
  } rows[] = {
      {"a stored visual result", [](Root& r, MediaAsset& a) { r.store(a, AnalysisTool::visual, "v1", result_with("w1")); },
       std::nullopt},
      {"the first visual reference counts",
       [](Root& r, MediaAsset& a) {
         r.store(a, AnalysisTool::visual, "v1", result_with("w1"));
         r.store(a, AnalysisTool::visual, "v2", result_with("newer"));
       },
       std::nullopt},
      {"a broken first reference is not passed over",
       [](Root& r, MediaAsset& a) {
         r.store(a, AnalysisTool::visual, "v1", result_with("w1")).run_id = "v0";
         // This one is valid and holds the w1 segment, so a reader that fell through to it would
         // succeed; unreadable is expected instead.
         r.store(a, AnalysisTool::visual, "v2", result_with("w1"));
       },
       LoadVisualError::unreadable},
      {"only a quality reference", [](Root& r, MediaAsset& a) { r.store(a, AnalysisTool::quality, "v1", analysis::QualityResult{}); },
       LoadVisualError::not_understood},
      {"source touched", [](Root& r, MediaAsset& a) {
         r.store(a, AnalysisTool::visual, "v1", result_with("w1"));
         touch(a.source_path);
       },
       LoadVisualError::source_changed},
      {"source gone", [](Root& r, MediaAsset& a) {
         r.store(a, AnalysisTool::visual, "v1", result_with("w1"));
         fs::remove(a.source_path);
       },
       LoadVisualError::source_changed},
      {"reference without signature", [](Root& r, MediaAsset& a) {
         // The file is unchanged and the document still has its signature. A reference without one
         // cannot vouch for the source, so the source counts as changed.
         r.store(a, AnalysisTool::visual, "v1", result_with("w1")).source.reset();
       },
       LoadVisualError::source_changed},
      {"document of another run", [](Root& r, MediaAsset& a) {
         r.store(a, AnalysisTool::visual, "v1", result_with("w1"), [](AnalysisDocument& d) { d.run_id = "v0"; });
       },
       LoadVisualError::unreadable},
      {"document of another asset", [](Root& r, MediaAsset& a) {
         r.store(a, AnalysisTool::visual, "v1", result_with("w1"), [](AnalysisDocument& d) { d.asset_id = "other"; });
       },
       LoadVisualError::unreadable},
      {"document without asset id", [](Root& r, MediaAsset& a) {
         // A missing asset id is treated like a wrong one, not as a wildcard.
         r.store(a, AnalysisTool::visual, "v1", result_with("w1"), [](AnalysisDocument& d) { d.asset_id.reset(); });
       },
       LoadVisualError::unreadable},
      {"document of another source state", [](Root& r, MediaAsset& a) {
         // One millisecond is enough to differ. The reference still matches the file, so the
         // reason is unreadable and not source_changed.
         r.store(a, AnalysisTool::visual, "v1", result_with("w1"), [](AnalysisDocument& d) { d.source->modified_ms += 1; });
       },
       LoadVisualError::unreadable},
      {"document holding a quality result", [](Root& r, MediaAsset& a) {
         // The reference says visual but the data is a quality result, so the kind of the stored
         // data has to be checked too.
         r.store(a, AnalysisTool::visual, "v1", analysis::QualityResult{});
       },
       LoadVisualError::unreadable},
      {"document that does not parse", [](Root& r, MediaAsset& a) {
         r.store(a, AnalysisTool::visual, "v1", result_with("w1"));
         zo_test::write_text(r.dir.path / "artifacts/p/v1/result.json", "{\"run_id\": ");
       },
       LoadVisualError::unreadable},
      {"no document at the path", [](Root& r, MediaAsset& a) {
         r.store(a, AnalysisTool::visual, "v1", result_with("w1"));
         fs::remove(r.dir.path / "artifacts/p/v1/result.json");
       },
       LoadVisualError::unreadable},
      {"a path outside the media artifacts", [](Root& r, MediaAsset& a) {
         auto& ref = r.store(a, AnalysisTool::visual, "v1", result_with("w1"));
         // The copy is a valid document, so its place directly under the data root is the only
         // thing wrong.
         fs::copy_file(r.dir.path / ref.result_path, r.dir.path / "result.json");
         ref.result_path = "result.json";
       },
       LoadVisualError::unreadable},
      {"a path climbing out of the artifacts", [](Root& r, MediaAsset& a) {
         auto& ref = r.store(a, AnalysisTool::visual, "v1", result_with("w1"));
         fs::copy_file(r.dir.path / ref.result_path, r.dir.path / "result.json");
         // The text starts with artifacts/ but resolves to result.json in the data root, so
         // checking the prefix alone would let it through.
         ref.result_path = "artifacts/../result.json";
       },
       LoadVisualError::unreadable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Root root;
    MediaAsset a = root.asset("a1");
    row.setup(root, a);
    const auto got = zo_search::catalog::load_visual(a, root.files, "p");
    if (row.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *row.want);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->run_id, "v1");
      EXPECT_EQ(got->result, result_with("w1"));
    }
  }
}

TEST(LoadVisual, ReasonTexts) {
  EXPECT_EQ(zo_search::catalog::reason_text(LoadVisualError::not_understood), "尚未理解");
  EXPECT_EQ(zo_search::catalog::reason_text(LoadVisualError::source_changed), "原片缺失或已变化");
  EXPECT_EQ(zo_search::catalog::reason_text(LoadVisualError::unreadable), "理解结果不可读取");
}

TEST(SourceOnDisk, SizeAndMillisecondsOfTheFileLinksFollowed) {
  zo_test::TempDir dir;
  const fs::path file = dir.path / "clip.mov";
  zo_test::write_text(file, "12345");
  // 987'654 nanoseconds lie beyond the millisecond: the time has to be cut to 123 ms, where
  // rounding would give 124.
  set_mtime(file, 1'700'000'000, 123'987'654);
  fs::create_symlink(file, dir.path / "link.mov");
  fs::create_symlink(dir.path / "nowhere", dir.path / "dangling.mov");
  // A time before the epoch is kept as unknown (0), as the import records it: the size still tells.
  const fs::path old = dir.path / "old.mov";
  zo_test::write_text(old, "x");
  set_mtime(old, -86'400, 0);

  // Five bytes, and 1'700'000'000 s * 1000 + 123 ms = 1'700'000'000'123.
  const analysis::SourceSignature want{5, 1'700'000'000'123};
  EXPECT_EQ(zo_search::catalog::source_on_disk(file), want);
  EXPECT_EQ(zo_search::catalog::source_on_disk(dir.path / "link.mov"), want);
  EXPECT_EQ(zo_search::catalog::source_on_disk(dir.path / "dangling.mov"), std::nullopt);
  EXPECT_EQ(zo_search::catalog::source_on_disk(dir.path / "missing.mov"), std::nullopt);
  EXPECT_EQ(zo_search::catalog::source_on_disk(old), (analysis::SourceSignature{1, 0}));
}


// The three assets cover different outcomes: a is understood, b has no analysis, and c was touched
// after its analysis was stored. The full catalog must list b and c as missing with their reasons;
// the table then picks assets by id.
TEST(BuildCatalog, ProjectOrderReasonsAndChosenIds) {
  Root root;
  Project project;
  project.id = "p";
  for (const char* id : {"a", "b", "c"}) project.assets.push_back(root.asset(id));
  root.store(project.assets[0], AnalysisTool::visual, "va", result_with("wa"));
  root.store(project.assets[2], AnalysisTool::visual, "vc", result_with("wc"));
  touch(project.assets[2].source_path);
  const auto& a = project.assets[0];

  const auto all = zo_search::catalog::build_catalog(project, root.files);
  ASSERT_EQ(all.assets.size(), 1u);
  EXPECT_EQ(all.assets[0], creative::catalog_asset(a, "va", result_with("wa")));
  EXPECT_EQ(all.missing, (std::vector<creative::CatalogMissing>{{"b", "b.mov", "尚未理解"}, {"c", "c.mov", "原片缺失或已变化"}}));

  struct Row {
    const char* label;
    std::vector<std::string> ids;
    std::vector<std::string> understood, missing;
  } rows[] = {
      {"project order, each once", {"b", "a", "b"}, {"a"}, {"b"}},
      {"unknown ids are ignored", {"x", "c"}, {}, {"c"}},
      {"no ids", {}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The ids act as a filter on the project's assets: {b, a, b} gives a understood and b missing
    // once, {x, c} drops x without an entry, and an empty list gives an empty catalog, not the
    // whole project.
    const auto some = zo_search::catalog::build_catalog_of(project, root.files, row.ids);
    std::vector<std::string> understood, missing;
    for (const auto& x : some.assets) understood.push_back(x.asset_id);
    for (const auto& x : some.missing) missing.push_back(x.asset_id);
    EXPECT_EQ(understood, row.understood);
    EXPECT_EQ(missing, row.missing);
  }
}

analysis::QualityIssue issue(std::int64_t start, std::int64_t end) {
  return {"blur", {start, end}, 0.5, 0.3, analysis::IssueSeverity::hard};
}

TEST(QualityIssues, OverlapOfTheRange) {
  Root root;
  MediaAsset a = root.asset("a1");
  analysis::QualityResult stored;
  // An empty or reversed range at 5'000'000 is read as [5'000'000, 5'000'001), which overlaps the
  // first issue and just misses the second, starting at 5'000'001. The range [1'000'000,
  // 4'000'000) only touches the end of the third and the start of the first, so it finds none.
  stored.issues = {issue(4'000'000, 6'000'000), issue(5'000'001, 6'000'000), issue(0, 1'000'000)};
  root.store(a, AnalysisTool::quality, "q1", stored,
             [](AnalysisDocument& d) { d.versions["algorithm"] = std::string(zo_quality::kAlgorithm); });
  struct Row {
    const char* label;
    analysis::TimeRange range;
    std::vector<analysis::QualityIssue> want;
  } rows[] = {
      {"an empty range is its first microsecond", {5'000'000, 5'000'000}, {issue(4'000'000, 6'000'000)}},
      {"a reversed range too", {5'000'000, 1'000'000}, {issue(4'000'000, 6'000'000)}},
      {"the whole asset", {0, 10'000'000}, stored.issues},
      {"ranges are half open", {1'000'000, 4'000'000}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(zo_search::catalog::quality_issues(a, root.files, "p", row.range), row.want);
  }
}

// The reader reports no error: whichever of these checks fails, the answer is an empty list. The
// rows edit the reference in place after it has been stored.
TEST(QualityIssues, SourceAndDocumentChecks) {
  // Covers the stored issue, so an empty answer comes from a failed check and not from the range.
  const analysis::TimeRange all{0, 10'000'000};
  struct Row {
    const char* label;
    std::function<void(Root&, MediaAsset&, AnalysisReference&)> change;
    bool read;
  } rows[] = {
      {"a matching document", [](Root&, MediaAsset&, AnalysisReference&) {}, true},
      {"source gone, both unsigned",
       [](Root& r, MediaAsset& a, AnalysisReference& ref) {
         // With no signature in the reference or in the document, the two agree and the issues are
         // read even though the source is gone. load_visual differs: there a reference without a
         // signature means source_changed.
         ref.source.reset();
         auto doc = *zo_contracts::from_json<AnalysisDocument>(zo_test::read_text(r.dir.path / ref.result_path));
         doc.source.reset();
         ASSERT_TRUE(zo_basics::write_analysis_document((r.dir.path / ref.result_path).parent_path(), doc));
         fs::remove(a.source_path);
       },
       true},
      {"source gone, reference signed", [](Root&, MediaAsset& a, AnalysisReference&) { fs::remove(a.source_path); }, false},
      {"source touched", [](Root&, MediaAsset& a, AnalysisReference&) { touch(a.source_path); }, false},
      {"document of another run", [](Root&, MediaAsset&, AnalysisReference& ref) { ref.run_id = "q0"; }, false},
      {"path outside the artifacts", [](Root&, MediaAsset&, AnalysisReference& ref) { ref.result_path = "footage/x"; }, false},
      {"no quality reference", [](Root&, MediaAsset&, AnalysisReference& ref) { ref.tool = AnalysisTool::visual; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Root root;
    MediaAsset a = root.asset("a1");
    analysis::QualityResult stored;
    stored.issues = {issue(0, 1'000'000)};
    auto& ref = root.store(a, AnalysisTool::quality, "q1", stored,
                           [](AnalysisDocument& d) { d.versions["algorithm"] = std::string(zo_quality::kAlgorithm); });
    row.change(root, a, ref);
    const std::vector<analysis::QualityIssue> none;
    EXPECT_EQ(zo_search::catalog::quality_issues(a, root.files, "p", all), row.read ? stored.issues : none);
  }
}

// A result that project "p"'s record names in project "q"'s folder, whoever wrote the record: every
// reader of the catalog and the search leaves it out, as it does a result it cannot read.
TEST(AnalysisOfAnotherProject, LeftOutByEveryCatalogReader) {
  // The reference moved, with its document, into "q"'s folder.
  auto theirs = [](Root& r, AnalysisReference& ref) {
    // For run v1 this is artifacts/p/v1, and the target becomes artifacts/q/v1.
    const fs::path own = (r.dir.path / ref.result_path).parent_path();
    const fs::path other = r.dir.path / "artifacts" / "q" / own.filename();
    fs::create_directories(other.parent_path());
    fs::rename(own, other);
    // The reference follows the move, so the document can be found and still matches in run, asset
    // and signature. What is left to refuse is the project folder in the path.
    ref.result_path = "artifacts/q/" + own.filename().string() + "/result.json";
  };
  const analysis::TimeRange all{0, 10'000'000};
  struct Row {
    const char* label;
    std::function<void(Root&, MediaAsset&)> check;
  };
  const Row rows[] = {
      {"the visual understanding",
       [&](Root& r, MediaAsset& a) {
         theirs(r, r.store(a, AnalysisTool::visual, "v1", result_with("w1")));
         const auto got = zo_search::catalog::load_visual(a, r.files, "p");
         ASSERT_FALSE(got);
         EXPECT_EQ(got.error(), LoadVisualError::unreadable);
       }},
      {"the catalog of a plan",
       [&](Root& r, MediaAsset& a) {
         theirs(r, r.store(a, AnalysisTool::visual, "v1", result_with("w1")));
         Project project;
         project.id = "p";
         // Copies the asset, so the reference has to be moved before this point.
         project.assets = {a};
         const auto catalog = zo_search::catalog::build_catalog(project, r.files);
         EXPECT_TRUE(catalog.assets.empty());
         EXPECT_EQ(catalog.missing.size(), 1u);
       }},
      {"the quality issues",
       [&](Root& r, MediaAsset& a) {
         analysis::QualityResult stored;
         stored.issues = {issue(0, 1'000'000)};
         theirs(r, r.store(a, AnalysisTool::quality, "q1", stored,
                           [](AnalysisDocument& d) { d.versions["algorithm"] = std::string(zo_quality::kAlgorithm); }));
         EXPECT_TRUE(zo_search::catalog::quality_issues(a, r.files, "p", all).empty());
       }},
      {"the search synchronisation's inputs",
       [&](Root& r, MediaAsset& a) {
         AnalysisReference& ref = r.store(a, AnalysisTool::visual, "v1", result_with("w1"));
         theirs(r, ref);
         Project project;
         project.id = "p";
         project.assets = {a};
         // The same time goes to both calls, so it cannot be what makes their results differ.
         const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
         const auto before = zo_search::index::sync_state::inputs(project, r.files, later);
         ASSERT_TRUE(before);
         // The other project's file changes: nothing of it is among this project's inputs.
         zo_test::write_text(r.dir.path / ref.result_path, "{\"changed\": \"by the other project\"}");
         EXPECT_EQ(zo_search::index::sync_state::inputs(project, r.files, later), before);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Root root;
    MediaAsset a = root.asset("a1");
    row.check(root, a);
  }
}

}  // namespace
