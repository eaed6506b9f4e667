/*
 * Checks how the sync scope decides which files belong to a project and how it scans, reads,
 * writes, removes and prunes them. Tests that touch the disk work in their own temporary data
 * root, so they share no state. The root's config/paths.json must be written before Scope::open,
 * which takes the folder names from it. Some tests then plant files directly and compare the
 * scope's answer, while others act through the scope and inspect the disk, so that neither side is
 * checked only against itself.
 */
#include "zo_workflows/cloud/scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "zo_test/file_size_limit.hpp"
#include "zo_test/files.hpp"
#include "zo_test/small_disk.hpp"
#include "zo_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zo_workflows::cloud::sync::Scope;

// Writes the configuration before opening, because a root without it fails with io_error. The
// default prefixes are "tasks" and "art"; a test that passes its own text must use its own
// prefixes in every path it checks.
Scope open_scope(const zo_test::TempDir& dir, std::string_view paths = R"({"tasks":"tasks","artifacts":"art"})") {
  dir.write("config/paths.json", paths);
  auto scope = Scope::open(dir.path);
  EXPECT_TRUE(scope) << scope.error().to_string();
  return std::move(*scope);
}

TEST(CloudScope, ContainsTheProjectFilesOnly) {
  zo_test::TempDir dir;
  const auto scope = open_scope(dir);
  struct Case {
    std::string_view path;
    bool inside;
  };
  // None of these files exist on the disk, so the answer comes from the path text alone. The
  // project asked about is "P" throughout, which is why well-formed paths of Q are outside. Depth
  // counts as much as the name: visual/S/R/result.json is inside, but one folder more or one fewer
  // is not. Hidden, "..", empty and backslash components are refused even where the file name
  // fits.
  const Case cases[] = {
      {"tasks/P/project.json", true},
      {"tasks/P/interactions.jsonl", true},
      {"tasks/P/notes/project.json", false},
      {"tasks/Q/project.json", false},
      {"tasks/P/other.json", false},
      {"art/P/plans/R/script.json", true},
      {"art/P/plans/R/review-frames/W.jsonl", true},
      {"art/P/plans/R/W.jpg", false},
      {"art/P/plans/W.json", false},
      {"art/P/bgm/S/beats.json", true},
      {"art/P/bgm/S/meta.json", true},
      {"art/P/bgm/S/W/beats.json", false},
      {"art/P/bgm/S/other.json", false},
      {"art/P/places/names.json", true},
      {"art/P/capture/capture.json", true},
      {"art/P/places/other.json", false},
      {"art/P/visual/S/R/result.json", true},
      {"art/P/quality/S/R/result.json", true},
      {"art/P/visual/S/R/W/result.json", false},
      {"art/P/visual/S/result.json", false},
      {"art/Q/places/names.json", false},
      {"art/P", false},
      {"art/P/names.json", false},
      {"art/P/plans/.R/script.json", false},
      {"art/P/plans/../R/script.json", false},
      {"art/P//plans/R/script.json", false},
      {"art/P/plans/R\\x/script.json", false},
      {"tasks/P/.project.json.sync", false},
      {"elsewhere/P/project.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(scope.contains("P", c.path), c.inside);
  }
}

TEST(CloudScope, ProjectFileAndVisualResultsAcrossProjects) {
  zo_test::TempDir dir;
  // A tasks folder two levels deep, plus an unknown member that is not a string, which must not
  // stop the open.
  const auto scope = open_scope(dir, R"({"tasks":"data/tasks","artifacts":"art","other":1})");
  EXPECT_EQ(scope.project_file("data/tasks/Q/project.json"), "Q");
  EXPECT_EQ(scope.project_file("data/tasks/Q/interactions.jsonl"), std::nullopt);
  // Fits the default layout but not this configuration, so a hard-coded "tasks" prefix would show
  // up here.
  EXPECT_EQ(scope.project_file("tasks/Q/project.json"), std::nullopt);
  EXPECT_TRUE(scope.contains("P", "data/tasks/P/project.json"));
  EXPECT_TRUE(scope.is_visual_result("art/Q/visual/S/R/result.json"));
  EXPECT_FALSE(scope.is_visual_result("art/Q/quality/S/R/result.json"));
  EXPECT_FALSE(scope.is_visual_result("art/Q/visual/S/R/W/result.json"));
}

TEST(CloudScope, OpenRefusesMissingOrIncompletePaths) {
  zo_test::TempDir dir;
  // Must run before the first write below, while the root still has no configuration.
  EXPECT_EQ(Scope::open(dir.path).error().code, "io_error");
  // Well-formed JSON that lacks "artifacts" gives the same code as the truncated text that
  // follows.
  dir.write("config/paths.json", R"({"tasks":"tasks"})");
  EXPECT_EQ(Scope::open(dir.path).error().code, "invalid_json");
  dir.write("config/paths.json", "{");
  EXPECT_EQ(Scope::open(dir.path).error().code, "invalid_json");
  EXPECT_EQ(Scope::open(dir.path / "missing").error().code, "io_error");
}

TEST(CloudScope, ScanDigestsFilesInScopeAndSkipsLinks) {
  zo_test::TempDir dir;
  const auto scope = open_scope(dir);
  dir.write("tasks/P/project.json", "abc");
  dir.write("tasks/P/interactions.jsonl", "");
  dir.write("tasks/P/notes.json", "{}");
  dir.write("art/P/plans/R/script.json", "{}");
  dir.write("art/P/plans/R/frame.jpg", "x");
  dir.write("art/P/places/bad.json", "{}");
  // The path itself is in scope, so only the content can keep this file out of the manifest.
  dir.write("art/P/bgm/S/beats.json", std::string_view("\xff", 1));  // not UTF-8
  dir.write("art/Q/places/names.json", "{}");
  dir.write("outside/names.json", "{}");
  fs::create_directories(dir.path / "art/P/places");
  // The link's own name is in scope and its target holds valid JSON, so being a link is the only
  // reason left to skip it.
  fs::create_symlink(dir.path / "outside/names.json", dir.path / "art/P/places/names.json");
  fs::create_directories(dir.path / "art/P/capture");
  fs::create_directory_symlink(dir.path / "outside", dir.path / "art/P/plans/L");

  const auto manifest = scope.scan("P");
  // SHA-256 digests of "{}", of no bytes and of "abc". The empty log is still listed: an empty
  // file differs from a missing one.
  const zo_workflows::cloud::sync::Manifest expected{
      {"art/P/plans/R/script.json", "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},
      {"tasks/P/interactions.jsonl", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"tasks/P/project.json", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  EXPECT_EQ(manifest, expected);
  // An empty project id selects nothing rather than every project.
  EXPECT_TRUE(scope.scan("").empty());
  // A link is not read through either.
  EXPECT_EQ(scope.read("art/P/places/names.json"), std::nullopt);
  // Here the last component is a regular file and the link is a folder above it, so checking only
  // the final component would not be enough.
  EXPECT_EQ(scope.read("art/P/plans/L/names.json"), std::nullopt);
  EXPECT_EQ(scope.read("tasks/P/project.json"), "abc");
}

TEST(CloudScope, WriteReplacesAtomicallyAndNeverThroughALink) {
  zo_test::TempDir dir;
  const auto scope = open_scope(dir);
  ASSERT_TRUE(scope.write("art/P/plans/R/fill.json", "one"));
  ASSERT_TRUE(scope.write("art/P/plans/R/fill.json", "two"));
  EXPECT_EQ(zo_test::read_text(dir.path / "art/P/plans/R/fill.json"), "two");
  // Exactly one entry after two writes: the second replaced the first, and no temporary file
  // stayed beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "art/P/plans/R"), fs::directory_iterator{}), 1);
  EXPECT_EQ(scope.write("fill.json", "x").error().code, "invalid_path");

  // A linked folder on the way is refused; a linked file is replaced, its target untouched.
  dir.write("outside/fill.json", "keep");
  fs::create_directory_symlink(dir.path / "outside", dir.path / "art/P/plans/L");
  EXPECT_EQ(scope.write("art/P/plans/L/fill.json", "x").error().code, "io_error");
  fs::create_symlink(dir.path / "outside/fill.json", dir.path / "art/P/plans/R/link.json");
  // Opening this path for writing in the ordinary way would follow the link and change the file
  // outside, which the next check would catch.
  ASSERT_TRUE(scope.write("art/P/plans/R/link.json", "new"));
  EXPECT_EQ(zo_test::read_text(dir.path / "outside/fill.json"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir.path / "art/P/plans/R/link.json"));
}

TEST(CloudScope, RemoveAndPruneStopAtTheProjectFolder) {
  zo_test::TempDir dir;
  const auto scope = open_scope(dir);
  dir.write("art/P/plans/R/W.json", "{}");
  ASSERT_TRUE(scope.remove("art/P/plans/R/W.json"));
  EXPECT_TRUE(scope.remove("art/P/plans/R/W.json"));   // already gone
  EXPECT_TRUE(scope.remove("art/P/plans/X/Y/W.json"));  // folders gone too
  // Takes the path of the removed file and climbs from its folder: the empty R goes, then the
  // empty plans, and art/P stays although it is empty too.
  scope.prune("art/P/plans/R/W.json");
  EXPECT_FALSE(fs::exists(dir.path / "art/P/plans"));
  EXPECT_TRUE(fs::is_directory(dir.path / "art/P"));

  // A folder that still holds something stays, and so does everything above it.
  dir.write("art/P/plans/R/W.json", "{}");
  // Not a file the scope covers, yet it must keep its folder from being pruned.
  dir.write("art/P/plans/keep.txt", "");
  ASSERT_TRUE(scope.remove("art/P/plans/R/W.json"));
  scope.prune("art/P/plans/R/W.json");
  EXPECT_FALSE(fs::exists(dir.path / "art/P/plans/R"));
  EXPECT_TRUE(fs::exists(dir.path / "art/P/plans/keep.txt"));

  // Removing and pruning through a linked folder touch nothing behind it.
  dir.write("outside/R/W.json", "{}");
  fs::create_directory_symlink(dir.path / "outside", dir.path / "art/P/plans/L");
  EXPECT_FALSE(scope.remove("art/P/plans/L/R/W.json"));
  EXPECT_TRUE(fs::exists(dir.path / "outside/R/W.json"));
  // Empties the folder behind the link first; otherwise a prune that followed the link would find
  // R occupied, leave it alone and pass unnoticed.
  fs::remove(dir.path / "outside/R/W.json");
  scope.prune("art/P/plans/L/R/W.json");
  EXPECT_TRUE(fs::is_directory(dir.path / "outside/R"));
  EXPECT_TRUE(fs::is_symlink(dir.path / "art/P/plans/L"));
}

// A sync write that fails names the file, and a full disk its free space; nothing is left behind.
TEST(CloudScope, FailedWriteNamesTheFile) {
  zo_test::TempDir dir;
  const auto scope = open_scope(dir);
  zo_test::SmallDisk disk(dir.path / "art", 256 << 10);
  struct Row {
    const char* name;
    std::string path;
    std::function<zo_contracts::Result<void>()> write;
    std::string_view want;  // in the details
  };
  // 65,536 bytes: far over the 1,000-byte limit of the first row, but within the 262,144-byte disk
  // of the second, so there it is fill() that makes the write fail.
  const std::string big(64 << 10, 'x');
  const std::vector<Row> rows = {
      {"past the file size limit", "tasks/P/project.json",
       [&] {
         zo_test::FileSizeLimit limit(1000);
         return scope.write("tasks/P/project.json", big);
       },
       "tasks/P/project.json: "},
      {"full disk", "art/P/places/names.json",
       [&] {
         disk.fill();
         auto w = scope.write("art/P/places/names.json", big);
         // The result is held in w so that the space is given back before the checks run.
         disk.free_space();
         return w;
       },
       "art/P/places/names.json: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Skipping leaves the whole test, not just this row; the size limit row comes first and has
    // been checked by then.
    if (row.path.starts_with("art/") && !disk.mounted()) GTEST_SKIP() << "no right to mount a small disk";
    auto w = row.write();
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().code, "io_error");
    ASSERT_TRUE(w.error().details.has_value());
    const std::string& details = *w.error().details;
    EXPECT_TRUE(details.starts_with(row.want)) << details;
    if (row.path.starts_with("art/")) {
      EXPECT_NE(details.find("bytes free"), std::string::npos) << details;
    }
    const fs::path folder = (dir.path / row.path).parent_path();
    // The folder may or may not have been created, but any entry in it is a failure, hidden names
    // included, since the iterator omits only "." and "..".
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) ADD_FAILURE() << "left behind: " << e.path();
  }
}

TEST(CloudScope, SyncTemporaryNames) {
  struct Row {
    std::string name;
    bool temporary;
  };
  // Only the first row fits: a leading dot, a lower-case UUID and ".sync" at the very end. Each
  // other row breaks one of these, so a dot and the right suffix alone, as in
  // ".project.json.sync", are not enough.
  const std::vector<Row> rows = {
      {".0123abcd-0123-4567-89ab-0123456789ab.sync", true},
      {".0123abcd-0123-4567-89ab-0123456789ab.tmp", false},
      {".0123abcd-0123-4567-89ab-0123456789ab.syncx", false},
      {".0123abcd-0123-4567-89ab-0123456789ab.sync.json", false},
      {"0123abcd-0123-4567-89ab-0123456789ab.sync", false},
      {".0123ABCD-0123-4567-89ab-0123456789ab.sync", false},
      {".project.json.sync", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(zo_workflows::cloud::sync::is_sync_temporary(row.name), row.temporary);
  }
}

}  // namespace
