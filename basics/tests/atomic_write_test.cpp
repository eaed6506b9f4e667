/*
 * Exercises atomic file replacement and the bounded reads on real files, each test in a temporary
 * folder of its own. The write tests compare the target's content and count the folder's entries,
 * so that a temporary left behind shows up as one entry too many. The read tests put links, FIFOs,
 * folders and devices where a file is expected and compare the fault's kind and text. Those with a
 * FIFO run each read through beside_fifo, so that a reader which waits on the FIFO is found out.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <expected>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/ids.hpp"
#include "zo_test/fifo.hpp"
#include "zo_test/temp_dir.hpp"

namespace {
using namespace zo_basics;
namespace fs = std::filesystem;

// Counts direct children only, names with a leading dot included, so a hidden temporary is counted
// while a folder with things in it is one entry. The iterator throws if the folder is missing.
std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(BasicsWriteAtomic, WritesAndReplacesLeavingNoTemporary) {
  zo_test::TempDir d;
  const fs::path target = d.path / "run.json";
  // The second round starts with the 100000 bytes of the first still in place, so writing "first"
  // also shows that a shorter text leaves no tail of a longer one.
  for (Sync sync : {Sync::data, Sync::full}) {
    ASSERT_TRUE(write_atomic(target, "first", sync));
    EXPECT_EQ(*read_file(target), "first");
    ASSERT_TRUE(write_atomic(target, std::string(100000, 'x'), sync));
    EXPECT_EQ(read_file(target)->size(), 100000u);
    EXPECT_EQ(entries(d.path), 1u);
  }
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST(BasicsWriteAtomic, MissingParentFailsWithoutCreating) {
  zo_test::TempDir d;
  auto r = write_atomic(d.path / "nope" / "run.json", "x", Sync::data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io_error");
  // Zero entries means that neither the parent nor a temporary was made.
  EXPECT_EQ(entries(d.path), 0u);
}

TEST(BasicsWriteAtomic, FailedRenameRemovesTemporaryAndKeepsTarget) {
  zo_test::TempDir d;
  // A non-empty folder cannot be replaced by a file.
  fs::create_directories(d.path / "target" / "inner");
  auto r = write_atomic(d.path / "target", "x", Sync::full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io_error");
  // The one entry is the target folder; a temporary beside it would make two.
  EXPECT_EQ(entries(d.path), 1u);
  EXPECT_TRUE(fs::is_directory(d.path / "target" / "inner"));
}

// Writers of one target at the same time never share a temporary file: every write succeeds and
// the target always holds one whole text.
TEST(BasicsWriteAtomic, ConcurrentWritersOfOneTarget) {
  zo_test::TempDir d;
  const fs::path target = d.path / "comments.json";
  const std::string a(200000, 'a'), b(200000, 'b');
  std::atomic<int> failures{0};
  // Runs on both threads at once, 50 writes each, which is why the failure count is atomic. The
  // texts differ in every byte, so a mixture of the two could not equal either.
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 50; ++i)
      if (!write_atomic(target, text, Sync::data)) ++failures;
  };
  // std::cref keeps std::thread from copying the texts; both outlive the threads, which are joined
  // before the test ends.
  std::thread t1(writer, std::cref(a)), t2(writer, std::cref(b));
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  // Read after both joins, when no writer is left. Which text came last is up to the scheduler, so
  // either will do.
  std::string now = *read_file(target);
  EXPECT_TRUE(now == a || now == b);
  EXPECT_EQ(entries(d.path), 1u);
}

// A failed write names its file, relative to the root when one is given: a parent that is a
// regular file refuses even a writer that may write anywhere.
TEST(BasicsWriteAtomic, FailureNamesTheFile) {
  zo_test::TempDir d;
  d.write("data/tasks/p1", "a file, not a folder");
  const fs::path target = d.path / "data/tasks/p1/project.json";
  struct Row {
    const char* label;
    fs::path root;
    std::string details;
  } rows[] = {
      {"under the root", d.path, "data/tasks/p1/project.json: Not a directory (os error 20)"},
      {"no root", {}, target.string() + ": Not a directory (os error 20)"},
      {"outside the root", d.path / "elsewhere", target.string() + ": Not a directory (os error 20)"},
  };
  // The same write fails the same way in each row; the root changes only how the path is printed.
  // It is cut off when the target lies beneath it, and the full path stays when the root is empty
  // or elsewhere.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto r = write_atomic(target, "{}", Sync::full, row.root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "io_error");
    EXPECT_EQ(r.error().message, "文件读取或写入失败");
    EXPECT_EQ(r.error().details, row.details);
  }
}

TEST(BasicsWriteAtomic, TemporaryNames) {
  // Ties the recogniser to the id generator: should new_id change its form, this fails even though
  // the fixed rows below still pass.
  EXPECT_TRUE(is_atomic_temporary("." + new_id() + ".tmp"));
  struct Row {
    std::string name;
    bool temporary;
  };
  // The accepted form is a dot, lower-case hex digits in groups of 8-4-4-4-12 joined by hyphens,
  // then ".tmp" at the very end. The other rows break it in one place or lack the id. The row with
  // a hyphen moved to the end still has 36 characters between the dot and ".tmp", so a check of
  // length and alphabet alone would let it through.
  const std::vector<Row> rows = {
      {".0123abcd-0123-4567-89ab-0123456789ab.tmp", true},
      {".0123abcd-0123-4567-89ab-0123456789ab.tmp.mp4", false},
      {".0123abcd-0123-4567-89ab-0123456789ab.tmpx", false},
      {".0123abcd-0123-4567-89ab-0123456789ab.TMP", false},
      {"0123abcd-0123-4567-89ab-0123456789ab.tmp", false},
      {"x.0123abcd-0123-4567-89ab-0123456789ab.tmp", false},
      {".0123ABCD-0123-4567-89ab-0123456789ab.tmp", false},
      {".0123abcd-0123-4567-89ab-0123456789a.tmp", false},
      {".0123abcd-0123-4567-89ab-0123456789abc.tmp", false},
      {".0123abcd_0123-4567-89ab-0123456789ab.tmp", false},
      {".0123abcd-01234567-89ab-0123456789ab-.tmp", false},
      {".project.json.12.0.tmp", false},
      {".tmp", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_atomic_temporary(row.name), row.temporary);
  }
}

// The write within an open folder: each thing in the entry's place or the temporary's, each check.
// A link at the name is replaced, never written through; nothing is replaced when the temporary's
// name is taken, the check refuses or the rename fails, and no temporary stays behind.
TEST(BasicsWriteAtomicAt, ReplacesTheEntryOrNothing) {
  using Step = AtomicFault::Step;
  // The test picks the name itself, so that a row can plant a link there before the write starts.
  const std::string temporary = "." + new_id() + ".sync";
  struct Row {
    const char* label;
    std::function<void(const fs::path&)> setup;  // given the folder
    std::function<bool(int, const char*)> check;
    // When set, the step the write must report as the one that failed.
    std::optional<Step> fault;  // none: written
  };
  // Given the open folder and the temporary's name, this reads the new text before it takes the
  // entry's place, which shows that the check runs on finished content. A read that fails compares
  // unequal to the string, so it refuses as well.
  const std::function<bool(int, const char*)> reads_back = [](int dir, const char* temp) {
    return read_regular_at(dir, temp, 100, Links::refuse) == std::string("new");
  };
  const Row rows[] = {
      {"a new entry", [](const fs::path&) {}, {}, std::nullopt},
      {"an old file", [](const fs::path& f) { std::ofstream(f / "entry") << "old"; }, reads_back, std::nullopt},
      {"a link in the entry's place", [](const fs::path& f) { fs::create_symlink(f.parent_path() / "outside", f / "entry"); },
       {}, std::nullopt},
      {"a link in the temporary's place",
       [&](const fs::path& f) { fs::create_symlink(f.parent_path() / "outside", f / temporary); }, {}, Step::write},
      {"a check that refuses", [](const fs::path& f) { std::ofstream(f / "entry") << "old"; },
       [](int, const char*) { return false; }, Step::check},
      {"a folder in the entry's place", [](const fs::path& f) { fs::create_directories(f / "entry" / "inner"); }, {},
       Step::write},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    zo_test::TempDir d;
    // The planted links point at this file, which lies outside the folder being written. Its text
    // changes only if a write goes through a link.
    std::ofstream(d.path / "outside") << "outside";
    const fs::path folder = d.path / "folder";
    fs::create_directories(folder);
    row.setup(folder);
    // Counted after the setup, so that what a row planted is part of the number.
    const auto before = entries(folder);
    // The write gets this descriptor and bare names, not paths.
    const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    const AtomicEntry how{.temporary = temporary, .mode = 0600, .sync = Sync::full, .check = row.check};
    const auto written = write_atomic_at(dir.get(), "entry", "new", how);
    // Holds for every row, whether the write succeeded or failed.
    EXPECT_EQ(*read_file(d.path / "outside"), "outside");
    if (!row.fault) {
      ASSERT_TRUE(written);
      // symlink_status does not follow links, so a link left at the name would show as a link even
      // if it led to a regular file.
      EXPECT_EQ(fs::symlink_status(folder / "entry").type(), fs::file_type::regular);
      EXPECT_EQ(*read_file(folder / "entry"), "new");
      // Mode 0600 leaves group and others nothing.
      EXPECT_EQ(fs::status(folder / "entry").permissions() & (fs::perms::group_all | fs::perms::others_all),
                fs::perms::none);
      // A new entry takes the empty folder from 0 to 1, while a replaced one keeps it at 1; the
      // maximum covers both.
      EXPECT_EQ(entries(folder), std::max<std::size_t>(before, 1));
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, *row.fault);
    // An unchanged count means no temporary was added and nothing planted was lost, the link at
    // the temporary's name included.
    EXPECT_EQ(entries(folder), before);
    // Only the row with the refusing check has an old file to compare; in the other failing rows
    // the entry is absent or a folder.
    if (fs::is_regular_file(fs::symlink_status(folder / "entry"))) {
      EXPECT_EQ(*read_file(folder / "entry"), "old");
    }
  }
}

// Here the details hold the system's words alone, without the path, whereas read_resource puts the
// file's path in front of them.
TEST(BasicsReadFile, Errors) {
  zo_test::TempDir d;
  auto missing = read_file(d.path / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io_error");
  EXPECT_EQ(missing.error().details, "No such file or directory (os error 2)");
  auto dir = read_file(d.path);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, "io_error");
}

// A resource file is read only as a regular file, within its bound; anything else in its place
// (a folder, a FIFO or a link to one, a device) names the file with why, at once.
TEST(BasicsReadResource, OnlyARegularFileWithinItsBound) {
  zo_test::TempDir d;
  zo_test::write_text(d.path / "small.json", "{}");
  zo_test::write_text(d.path / "big.json", std::string(100, 'x'));
  fs::create_directories(d.path / "folder.json");
  ASSERT_TRUE(zo_test::make_fifo(d.path / "fifo.json"));
  fs::create_symlink(d.path / "fifo.json", d.path / "link.json");
  fs::create_symlink(d.path / "small.json", d.path / "good-link.json");
  struct Row {
    const char* label;
    fs::path file;
    std::optional<std::string> bytes;  // else the fault's text
    const char* says = "";
  };
  const Row rows[] = {
      {"a regular file", d.path / "small.json", "{}"},
      {"a link to one", d.path / "good-link.json", "{}"},
      {"missing", d.path / "gone.json", std::nullopt, "No such file or directory (os error 2)"},
      {"a folder", d.path / "folder.json", std::nullopt, "Is a directory (os error 21)"},
      {"a FIFO", d.path / "fifo.json", std::nullopt, "a FIFO, not a regular file"},
      {"a link to a FIFO", d.path / "link.json", std::nullopt, "a FIFO, not a regular file"},
      {"a device", "/dev/null", std::nullopt, "kernel state, not a regular file"},
      {"over the bound", d.path / "big.json", std::nullopt, "file larger than 99 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The bound of 99 is one byte short of big.json, the nearest size that must be refused.
    auto read = zo_test::beside_fifo(d.path / "fifo.json", [&] { return read_resource(row.file, 99); });
    if (row.bytes) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(*read, *row.bytes);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, "io_error");
    EXPECT_EQ(read.error().details, row.file.string() + ": " + row.says);
  }
  // missing() tells an absent file from one that is there but unusable. A caller such as
  // speed_config falls back to defaults on the first and must not on the second.
  EXPECT_TRUE(read_resource_bytes(d.path / "gone.json").error().missing());
  EXPECT_FALSE(read_resource_bytes(d.path / "fifo.json").error().missing());
  // The bound is inclusive: 100 bytes pass a bound of 100.
  EXPECT_EQ(read_resource(d.path / "big.json", 100).value_or(""), std::string(100, 'x'));
}

// The one bounded read of a regular file, by name and within an open folder alike: what each thing
// in a file's place gives, a link followed or refused as asked, a FIFO never waited on.
TEST(BasicsReadRegular, EachThingInAFilesPlace) {
  // Three files stand around the bound of 4 used below, with 3, 4 and 5 bytes.
  zo_test::TempDir d;
  zo_test::write_text(d.path / "under", "abc");
  zo_test::write_text(d.path / "at", "abcd");
  zo_test::write_text(d.path / "over", "abcde");
  fs::create_directories(d.path / "folder");
  const fs::path fifo = d.path / "fifo";
  ASSERT_TRUE(zo_test::make_fifo(fifo));
  fs::create_symlink(d.path / "under", d.path / "link");
  fs::create_symlink(fifo, d.path / "fifo-link");
  using Kind = ReadFault::Kind;
  struct Row {
    const char* label;
    fs::path file;
    Links links;
    std::optional<std::string> bytes;  // else the fault
    Kind kind = Kind::unreadable;
    // The file type bits of what was found, set only for a FIFO or a folder. The device expects 0,
    // as it is refused for the file system it lies on.
    unsigned type = 0;
    const char* says = "";
  };
  // A refused link surfaces as the open's own error, so its kind is unreadable and what it leads
  // to plays no part: a link to a file and one to a FIFO give the same fault.
  const char* loop = "Too many levels of symbolic links (os error 40)";
  const Row rows[] = {
      {"under the bound", d.path / "under", Links::follow, "abc"},
      {"at the bound", d.path / "at", Links::follow, "abcd"},
      {"over the bound", d.path / "over", Links::follow, std::nullopt, Kind::too_large, 0, "file larger than 4 bytes"},
      {"a link followed", d.path / "link", Links::follow, "abc"},
      {"a link refused", d.path / "link", Links::refuse, std::nullopt, Kind::unreadable, 0, loop},
      {"a FIFO", fifo, Links::follow, std::nullopt, Kind::not_regular, S_IFIFO, "a FIFO, not a regular file"},
      {"a link to a FIFO followed", d.path / "fifo-link", Links::follow, std::nullopt, Kind::not_regular, S_IFIFO,
       "a FIFO, not a regular file"},
      {"a link to a FIFO refused", d.path / "fifo-link", Links::refuse, std::nullopt, Kind::unreadable, 0, loop},
      {"a device", "/dev/null", Links::follow, std::nullopt, Kind::not_regular, 0, "kernel state, not a regular file"},
      {"a folder", d.path / "folder", Links::follow, std::nullopt, Kind::not_regular, S_IFDIR,
       "Is a directory (os error 21)"},
      {"missing", d.path / "gone", Links::follow, std::nullopt, Kind::unreadable, 0,
       "No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // O_PATH is enough for a descriptor that only serves as the starting point for a name and is
    // never read itself.
    Fd folder(::open(row.file.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    const std::string name = row.file.filename().string();
    using Read = std::expected<std::string, ReadFault>;
    // A reader that waited on the FIFO would be handed bytes that read well.
    const Read reads[] = {
        zo_test::beside_fifo(fifo, [&] { return read_regular(row.file, 4, row.links); }, "ab"),
        zo_test::beside_fifo(fifo, [&] { return read_regular_at(folder.get(), name.c_str(), 4, row.links); }, "ab"),
    };
    // Both ways of reading must give the same bytes or the same fault, so one set of expectations
    // serves the two.
    for (const Read& read : reads) {
      if (row.bytes) {
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(*read, *row.bytes);
        continue;
      }
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, row.kind);
      EXPECT_EQ(read.error().type, row.type);
      EXPECT_EQ(read.error().text(), row.says);
      // The string_view makes this a comparison of text; two plain char pointers would be compared
      // by address.
      EXPECT_EQ(read.error().missing(), row.says == std::string_view("No such file or directory (os error 2)"));
      if (row.kind == Kind::too_large) {
        // The fault carries a size of 5, the whole of "abcde", not the bound of 4 it went over.
        EXPECT_EQ(read.error().size, 5u);
      }
    }
  }
}

}  // namespace
