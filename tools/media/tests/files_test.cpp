/*
 * Runs the project's file handling against real directories, links and files on disk, each test in
 * a fresh temporary root. The first tests open a root from its config/paths.json, then resolve
 * paths, make artifact folders and save or reload JSON through the object that open returned. The
 * last three leave that object aside and ask a locator whether an asset's source is still the file
 * recorded at import, or still the one a reading began on. Error codes, user-facing messages and
 * JSON text are compared literally, so changing a wording or a layout means changing it here too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "zo_media/files.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using zo_media::files::MediaFiles;

// A root that is ready to open: the config and an artifacts folder exist, while the inbox is only
// named, so saving into it has to create it. `temp` must stay declared before `dir`, which is
// initialised from it.
struct TempRoot {
  zo_test::TempDir temp;
  fs::path dir = temp.path;
  TempRoot() {
    fs::create_directories(dir / "config");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before open reads it.
    std::ofstream(dir / "config" / "paths.json") << R"({"tasks":"tasks","artifacts":"artifacts","inbox":"inbox","runs":"runs"})";
    fs::create_directories(dir / "artifacts");
  }
};

// Folds a result into one string so that a table row can expect either a path or an error. A
// success is shown relative to the root, which keeps the temporary directory's name out of the
// expectations; the root itself comes out as "ok .".
std::string outcome(const zo_contracts::Result<fs::path>& r, const fs::path& root) {
  if (!r) return r.error().code + " " + r.error().message;
  return "ok " + fs::relative(*r, root).generic_string();
}

TEST(MediaFiles, OpenReadsThePathsAndChecksThem) {
  TempRoot t;
  auto files = MediaFiles::open(t.dir);
  ASSERT_TRUE(files) << files.error().to_string();
  EXPECT_EQ(files->root(), t.dir);
  EXPECT_EQ(files->artifacts(), "artifacts");
  EXPECT_EQ(files->inbox(), "inbox");

  // Tasks and runs are absent here as well, yet the error is about the inbox path that climbs out
  // of the root.
  std::ofstream(t.dir / "config" / "paths.json") << R"({"inbox":"../x","artifacts":"a"})";
  EXPECT_EQ(MediaFiles::open(t.dir).error().message, "项目数据路径必须为项目内相对路径");
  // The text is 13 characters long, so column 13 in the expected details is the closing brace,
  // where the parser finds the object ended without artifacts.
  std::ofstream(t.dir / "config" / "paths.json") << R"({"inbox":"i"})";
  EXPECT_EQ(MediaFiles::open(t.dir).error().details,
            (t.dir / "config" / "paths.json").string() + ": missing field `artifacts` at line 1 column 13");
  EXPECT_EQ(MediaFiles::open(t.dir / "missing").error().code, "io_error");
}

TEST(MediaFiles, DataPathRules) {
  TempRoot t;
  fs::create_directories(t.dir / "artifacts" / "p1");
  // A sibling of the temporary root, because the link has to lead out of it. Removing the root
  // does not remove this folder, hence the remove_all at the end.
  fs::path outside = t.dir.parent_path() / (t.dir.filename().string() + "_outside");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, t.dir / "artifacts" / "out");
  // The target lies inside the root but is never created, so a refusal here is about the missing
  // target and not about leaving the project.
  fs::create_symlink(t.dir / "gone", t.dir / "artifacts" / "dangling");
  MediaFiles files = *MediaFiles::open(t.dir);
  struct Case {
    std::string path;
    std::string relative;
    std::string readable;
  };
  // The two columns show the order of the checks. `readable` looks first at whether the path as
  // written begins with artifacts: "/abs" and "./artifacts" stop there, while "artifacts/../inbox"
  // gets past it and fails the general path rule. The prefix is a whole component, so
  // "artifacts2/x" does not count. A "." is dropped inside a path but refused at its start, and
  // the last parts of a path need not exist.
  const Case cases[] = {
      {"", "ok .", "invalid_path 只能读取项目媒体产物"},
      {"artifacts/./p1", "ok artifacts/p1", "ok artifacts/p1"},
      {"./artifacts", "invalid_path 项目数据路径必须为项目内相对路径", "invalid_path 只能读取项目媒体产物"},
      {"artifacts/../inbox", "invalid_path 项目数据路径必须为项目内相对路径", "invalid_path 项目数据路径必须为项目内相对路径"},
      {"/abs", "invalid_path 项目数据路径必须为项目内相对路径", "invalid_path 只能读取项目媒体产物"},
      {"artifacts/out/x", "invalid_path 项目数据路径指向项目外部", "invalid_path 项目数据路径指向项目外部"},
      {"artifacts/dangling/x", "invalid_path 项目数据路径含悬空链接", "invalid_path 项目数据路径含悬空链接"},
      {"artifacts/p1/a/b/c.jpg", "ok artifacts/p1/a/b/c.jpg", "ok artifacts/p1/a/b/c.jpg"},
      {"artifacts2/x", "ok artifacts2/x", "invalid_path 只能读取项目媒体产物"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(files.relative(c.path), t.dir), c.relative);
    EXPECT_EQ(outcome(files.readable(c.path), t.dir), c.readable);
  }
  fs::remove_all(outside);
}

TEST(MediaFiles, ReferencesAndArtifactFolders) {
  TempRoot t;
  MediaFiles files = *MediaFiles::open(t.dir);
  auto dir = files.artifact_dir("p-1_x", "frames/a1/r1");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::is_directory(*dir));
  // No such file has been written: a reference is worked out from the path alone.
  EXPECT_EQ(*files.reference(*dir / "0001.jpg"), "artifacts/p-1_x/frames/a1/r1/0001.jpg");
  EXPECT_EQ(*files.artifact_reference(*dir), "artifacts/p-1_x/frames/a1/r1");
  // Inside the project but outside the artifacts, so the narrower of the two checks refuses it.
  EXPECT_EQ(files.artifact_reference(t.dir / "inbox" / "x").error().message, "只能读取项目媒体产物");
  auto outside = files.reference("/etc/passwd");
  EXPECT_EQ(outside.error().message, "产物不在项目内");
  EXPECT_EQ(outside.error().details, "prefix not found");
  // Hyphen and underscore passed above; an empty id, a dot, a slash and a letter outside ASCII do
  // not.
  for (const char* bad : {"", "p.1", "a/b", "..", "é"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(files.artifact_dir(bad, "capture").error().code, "invalid_id");
  }
  // The id is refused before any folder is made for it.
  EXPECT_FALSE(fs::exists(t.dir / "artifacts" / "p.1"));
  // The id is valid this time; the folder argument is held to the same path rule as the data
  // paths.
  EXPECT_EQ(files.artifact_dir("p", "../x").error().message, "项目数据路径必须为项目内相对路径");
}

TEST(MediaFiles, ArtifactFilesAreExact) {
  TempRoot t;
  MediaFiles files = *MediaFiles::open(t.dir);
  zo_contracts::MediaAsset a;
  a.id = "a1";
  a.source_path = "/media/IMG_1.MOV";
  a.source_size = 10;
  a.source_modified_ms = 1700000000123;
  ASSERT_TRUE(files.save_sources("p1", {a}));
  EXPECT_EQ(zo_test::read_text(t.dir / "inbox" / "p1" / "sources.json"),
            "[\n  {\n    \"asset_id\": \"a1\",\n    \"modified_ms\": 1700000000123,\n    \"size\": 10,\n"
            "    \"source_path\": \"/media/IMG_1.MOV\"\n  }\n]");
  ASSERT_TRUE(files.save_sources("p2", {}));
  EXPECT_EQ(zo_test::read_text(t.dir / "inbox" / "p2" / "sources.json"), "[]");

  // The capture cache: missing or damaged reads empty (and the folder exists), saved reads back.
  EXPECT_TRUE(files.load_capture_cache("p1").empty());
  // Loading made this folder, and the next line relies on it, since an ofstream does not create
  // directories.
  EXPECT_TRUE(fs::is_directory(t.dir / "artifacts" / "p1" / "capture"));
  std::ofstream(t.dir / "artifacts" / "p1" / "capture" / "capture.json") << "{\"assets\":";
  EXPECT_TRUE(files.load_capture_cache("p1").empty());
  zo_media::CaptureEntry e;
  e.source_size = 10;
  e.source_modified_ms = 5;
  e.wall_clock = 1700000000;
  // Both numbers are exact in binary, so the saved text and the equality after reloading hold
  // without a tolerance.
  e.location = std::pair{35.5, 139.25};
  e.location_tag = "location";
  ASSERT_TRUE(files.save_capture_cache("p1", {{"a1", e}}));
  EXPECT_EQ(zo_test::read_text(t.dir / "artifacts" / "p1" / "capture" / "capture.json"),
            "{\n  \"assets\": {\n    \"a1\": {\n      \"source_size\": 10,\n      \"source_modified_ms\": 5,\n"
            "      \"wall_clock\": 1700000000,\n      \"location\": [\n        35.5,\n        139.25\n      ],\n"
            "      \"location_tag\": \"location\"\n    }\n  }\n}");
  auto back = files.load_capture_cache("p1");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.at("a1"), e);

  // Samples only inside the artifacts; no temporary file stays behind.
  fs::path frames = *files.artifact_dir("p1", "frames/a1/r1");
  zo_contracts::FrameSample s;
  s.asset_id = "a1";
  ASSERT_TRUE(files.save_samples(frames, {s}));
  EXPECT_TRUE(fs::exists(frames / "samples.json"));
  // The inbox folder exists by now, made by the saves above, so it is the place that is refused.
  EXPECT_EQ(files.save_samples(t.dir / "inbox", {s}).error().message, "只能读取项目媒体产物");
  for (const auto& entry : fs::recursive_directory_iterator(t.dir))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST(MediaFiles, LocateNeedsARegularFile) {
  TempRoot t;
  std::ofstream(t.dir / "clip.mov") << "x";
  zo_media::files::LocalMediaLocator locator;
  zo_contracts::MediaAsset a;
  a.source_path = (t.dir / "clip.mov").string();
  // The asset has to carry the file's real size and time, or locate would report it as changed.
  const auto signature = *zo_media::files::source_signature(t.dir / "clip.mov");
  a.source_size = signature.size;
  a.source_modified_ms = signature.modified_ms;
  EXPECT_EQ(*locator.locate(a), t.dir / "clip.mov");
  // An existing directory and a path with nothing at it. The asset still holds the clip's size and
  // time, yet the directory too is reported missing rather than changed.
  for (fs::path p : {t.dir / "artifacts", t.dir / "moved.mov"}) {
    a.source_path = p.string();
    auto r = locator.locate(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "source_missing");
    EXPECT_EQ(r.error().message, "原片不存在，请恢复原片位置");
    EXPECT_EQ(r.error().details, p.string());
  }
}

// A source that is not the file its asset recorded at import (another length, another time) is
// named with the asset, its file and both signatures.
TEST(MediaFiles, LocateRefusesASourceChangedSinceItsImport) {
  TempRoot t;
  const fs::path file = t.dir / "clip.mov";
  std::ofstream(file) << "xyz";
  const auto signature = *zo_media::files::source_signature(file);
  struct Case {
    const char* name;
    std::uint64_t size, modified_ms;
  };
  // One byte or one millisecond is enough, in either direction: the file has 3 bytes, so the first
  // row records 4. In the second the import's time is 1 ms before the file's, which makes the file
  // look modified later.
  const Case cases[] = {
      {"longer at import", signature.size + 1, signature.modified_ms},
      {"modified later", signature.size, signature.modified_ms - 1},
      {"modified earlier", signature.size, signature.modified_ms + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zo_contracts::MediaAsset a;
    a.id = "a1";
    a.source_path = file.string();
    a.source_size = c.size;
    a.source_modified_ms = c.modified_ms;
    auto r = zo_media::files::LocalMediaLocator().locate(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "source_changed");
    EXPECT_EQ(r.error().message, "原片已变化，请恢复原片或重新导入");
    EXPECT_EQ(r.error().details,
              fmt::format("asset a1 ({}): now 3 bytes, modified {} ms; imported {} bytes, modified {} ms",
                          file.string(), signature.modified_ms, c.size, c.modified_ms));
  }
}

// A source copied over while a run reads it, with its times kept, is still the file the import
// recorded (its size and time) but not the one the reading began on: `cp -p` over it (the same
// inode, written again) and a copy that keeps times renamed over it (another inode, as rsync
// makes one) are told by what they cannot restore; a file left alone, read again, is the same.
TEST(MediaFiles, ASourceCopiedOverWithItsTimesKeptIsNotTheFileItsReadingBeganOn) {
  TempRoot t;
  const fs::path file = t.dir / "clip.mov";
  const fs::path same = t.dir / "same.mov";
  struct Row {
    std::string name;
    std::vector<std::vector<std::string>> commands;
    bool kept;
  };
  // Plain `cp` writes into the existing inode. The third row copies to a name in the same
  // directory first, so that `mv` is a rename and puts another inode in place.
  const Row rows[] = {
      {"left alone, read again", {{"cat", file.string()}}, true},
      {"cp -p of the same bytes over it", {{"cp", "-p", same.string(), file.string()}}, false},
      {"a copy with its times renamed over it",
       {{"cp", "-p", same.string(), file.string() + ".part"}, {"mv", file.string() + ".part", file.string()}},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Written anew for each row, as the row before may have replaced the file; the copy, the
    // signature and the mark below all start from this state.
    zo_test::write_text(file, "xyz");
    ASSERT_EQ(zo_media::run_tool(zo_basics::Command("cp", {"-p", file.string(), same.string()}), "cp").has_value(),
              true);
    zo_contracts::MediaAsset a;
    a.id = "a1";
    a.source_path = file.string();
    const auto signature = *zo_media::files::source_signature(file);
    a.source_size = signature.size;
    a.source_modified_ms = signature.modified_ms;
    // Taken before the row's commands, as a run would when it starts reading. It must not be
    // empty, or the last check would match on "; when read " alone.
    const std::string mark = zo_media::files::source_mark(file);
    ASSERT_FALSE(mark.empty());
    // `cp -p` restores the modification time but cannot set the change time. File systems stamp
    // that in coarse steps, so a copy made in the same step as the mark could carry an equal one.
    zo_test::past_change_time(file);
    for (const auto& command : row.commands) {
      auto done = zo_media::run_tool(zo_basics::Command(command.front(), {command.begin() + 1, command.end()}),
                                     command.front());
      ASSERT_TRUE(done) << done.error().to_string();
    }
    const zo_media::files::LocalMediaLocator locator;
    EXPECT_TRUE(locator.locate(a)) << "the import's size and time are kept";
    auto kept = locator.check_kept(a, mark);
    EXPECT_EQ(kept.has_value(), row.kept);
    // Also skips the error checks when a copy is wrongly taken as kept, since there is no error to
    // read then.
    if (kept) continue;
    EXPECT_EQ(kept.error().code, "source_changed");
    EXPECT_EQ(kept.error().message, "原片已变化，请恢复原片或重新导入");
    EXPECT_TRUE(kept.error().details.value_or("").starts_with(fmt::format("asset a1 ({}): now inode ", file.string())))
        << kept.error().details.value_or("");
    EXPECT_NE(kept.error().details.value_or("").find("; when read " + mark), std::string::npos);
  }
}

}  // namespace
