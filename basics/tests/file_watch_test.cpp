#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zo_basics/file_watch.hpp"
#include "zo_test/files.hpp"
#include "zo_test/forked_write.hpp"
#include "zo_test/temp_dir.hpp"

namespace {
using zo_basics::FileWatch;
using zo_test::write_text;
namespace fs = std::filesystem;

std::size_t depth(const fs::path& p) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& part : p.relative_path()) ++n;
  return n;
}

// Every change of a watched file, or of a folder on the way to it, shows at the very next check;
// a change beside it does not.
TEST(BasicsFileWatch, EveryChangeOfAWatchedFileShowsAtTheNextCheck) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& outside)> change;
    bool unchanged;
  };
  const std::vector<Row> rows = {
      {"nothing", [](const fs::path&, const fs::path&) {}, true},
      {"another file of the folder", [](const fs::path& d, const fs::path&) { write_text(d / "sub" / "b.json", "x"); },
       true},
      {"rewritten in place, times restored",
       [](const fs::path& d, const fs::path&) {
         const fs::path p = d / "sub" / "a.json";
         struct stat before {};
         ::stat(p.c_str(), &before);
         write_text(p, "{\"v\":2}");
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       false},
      {"written by another process",
       [](const fs::path& d, const fs::path&) {
         ASSERT_TRUE(zo_test::write_in_place_from_child(d / "sub" / "a.json", "{\"v\":3}"));
       },
       false},
      {"replaced by a rename",
       [](const fs::path& d, const fs::path&) {
         write_text(d / "sub" / "a.json.new", "{\"v\":1}");
         fs::rename(d / "sub" / "a.json.new", d / "sub" / "a.json");
       },
       false},
      {"removed", [](const fs::path& d, const fs::path&) { fs::remove(d / "sub" / "a.json"); }, false},
      {"replaced by a link out of the folder",
       [](const fs::path& d, const fs::path& outside) {
         fs::copy_file(d / "sub" / "a.json", outside / "a.json", fs::copy_options::overwrite_existing);
         fs::remove(d / "sub" / "a.json");
         fs::create_symlink(outside / "a.json", d / "sub" / "a.json");
       },
       false},
      {"its permissions", [](const fs::path& d, const fs::path&) { ::chmod((d / "sub" / "a.json").c_str(), 0400); },
       false},
      {"the folder's permissions", [](const fs::path& d, const fs::path&) { ::chmod((d / "sub").c_str(), 0700); },
       false},
      {"a folder on the way replaced by a copy",
       [](const fs::path& d, const fs::path&) {
         fs::rename(d / "sub", d / "old");
         fs::create_directory(d / "sub");
         fs::copy_file(d / "old" / "a.json", d / "sub" / "a.json");
       },
       false},
  };
  FileWatch watch;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zo_test::TempDir d, outside;
    fs::create_directory(d.path / "sub");
    write_text(d.path / "sub" / "a.json", "{\"v\":1}");
    const fs::path files[] = {d.path / "sub" / "a.json"};
    FileWatch::Mark m = watch.mark(files);
    ASSERT_TRUE(m.watched());
    EXPECT_TRUE(watch.unchanged(m));
    row.change(d.path, outside.path);
    EXPECT_EQ(watch.unchanged(m), row.unchanged);
    // A change once seen stays seen.
    EXPECT_EQ(watch.unchanged(m), row.unchanged);
  }
}

// A listed folder shows a new or removed entry; a change seen by a check made in another thread.
TEST(BasicsFileWatch, ListedFolderShowsItsEntriesFromAnyThread) {
  zo_test::TempDir d;
  FileWatch watch;
  const fs::path listed[] = {d.path};
  FileWatch::Mark m = watch.mark({}, listed);
  ASSERT_TRUE(m.watched());
  EXPECT_TRUE(watch.unchanged(m));
  std::thread([&] { fs::create_directory(d.path / "p1"); }).join();
  bool seen = true;
  std::thread([&] { seen = watch.unchanged(m); }).join();
  EXPECT_FALSE(seen);
}

// Events lost to a full queue could have been about any mark: every mark is stale.
TEST(BasicsFileWatch, QueueOverflowMakesEveryMarkStale) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limit_file >> limit;
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue bound unknown or too large to fill";
  zo_test::TempDir quiet, busy;
  write_text(quiet.path / "a.json", "1");
  write_text(busy.path / "b", "1");
  write_text(busy.path / "c", "1");
  FileWatch watch;
  const fs::path quiet_files[] = {quiet.path / "a.json"};
  const fs::path busy_files[] = {busy.path / "b"};
  FileWatch::Mark m = watch.mark(quiet_files);
  FileWatch::Mark flood = watch.mark(busy_files);
  ASSERT_TRUE(m.watched());
  // Alternating names, so the kernel cannot merge the events.
  for (long i = 0; i <= limit + 16; ++i)
    ::utimensat(AT_FDCWD, (busy.path / (i % 2 ? "b" : "c")).c_str(), nullptr, 0);
  EXPECT_FALSE(watch.unchanged(m));
  // A mark made after the loss is watched as before.
  FileWatch::Mark after = watch.mark(quiet_files);
  EXPECT_TRUE(watch.unchanged(after));
}

// Without inotify, past the bound of watches, or through a link, a mark is unwatched and never
// reads as unchanged; the watches of a released mark serve the next one.
TEST(BasicsFileWatch, UnwatchableMarksNeverReadAsUnchanged) {
  zo_test::TempDir d;
  fs::create_directory(d.path / "one");
  fs::create_directory(d.path / "two");
  write_text(d.path / "one" / "a.json", "1");
  write_text(d.path / "two" / "a.json", "1");
  fs::create_symlink(d.path / "one" / "a.json", d.path / "two" / "link.json");
  const fs::path one[] = {d.path / "one" / "a.json"};
  const fs::path two[] = {d.path / "two" / "a.json"};
  const fs::path link[] = {d.path / "two" / "link.json"};

  FileWatch without({.inotify = false});
  FileWatch::Mark m = without.mark(one);
  EXPECT_FALSE(m.watched());
  EXPECT_FALSE(without.unchanged(m));

  FileWatch watch;
  FileWatch::Mark through_link = watch.mark(link);
  EXPECT_FALSE(through_link.watched());
  EXPECT_FALSE(watch.unchanged(through_link));
  // A mark of another watch is not this one's to answer.
  FileWatch::Mark own = watch.mark(one);
  EXPECT_FALSE(without.unchanged(own));

  // "/" and every folder down to the file's own.
  FileWatch bounded({.max_watches = depth(d.path / "one") + 1});
  {
    FileWatch::Mark first = bounded.mark(one);
    EXPECT_TRUE(first.watched());
    EXPECT_FALSE(bounded.mark(two).watched());
  }
  FileWatch::Mark second = bounded.mark(two);
  EXPECT_TRUE(second.watched());
  EXPECT_TRUE(bounded.unchanged(second));
}

TEST(BasicsFileWatch, KeysSettleOnceBothTimesAreOldEnough) {
  const auto now = std::chrono::system_clock::now();
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t settle = std::chrono::nanoseconds(zo_basics::settle_time).count();
  struct Row {
    std::int64_t mtime, ctime;
    bool settled;
  };
  for (const Row& r : {Row{ns - settle, ns - settle, true}, Row{ns - settle + 1, ns - settle, false},
                       Row{ns - settle, ns - 1, false}, Row{ns - 10 * settle, ns - 10 * settle, true}}) {
    zo_basics::FileKey key;
    key.mtime_ns = r.mtime;
    key.ctime_ns = r.ctime;
    EXPECT_EQ(zo_basics::settled(key, now), r.settled) << r.mtime - ns << " " << r.ctime - ns;
  }
}

}  // namespace
