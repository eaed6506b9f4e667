#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "zo_basics/data_path.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/import_scan.hpp"
#include "zo_test/held_call.hpp"
#include "zo_test/lavfi_clips.hpp"
#include "../src/test_seams.hpp"

namespace {

using namespace zo_media;
using namespace zo_test::media;
using zo_contracts::ToolError;

std::vector<std::string> rel(const ScanResult& r, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& f : r.files) out.push_back(f.lexically_relative(base).string());
  return out;
}

TEST(Scan, FolderOrderExtensionsAndFailures) {
  TempDir dir;
  for (auto n : {"in/b.MP4", "in/a.jpg", "in/notes.txt", "in/c/d.mov", "in/.hidden.png", "other/x.jpg"}) write_text(dir.path / n, "x");
  fs::create_directory_symlink(dir.path / "other", dir.path / "in/linked");
  fs::create_symlink(dir.path / "in/none", dir.path / "in/dangling.mp4");
  auto scanned = scan({(dir.path / "in").string(), (dir.path / "missing").string(), (dir.path / "in/notes.txt").string(),
                       (dir.path / "in").string(), (dir.path / "in/linked").string()});
  ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
  const ScanResult& r = *scanned;
  EXPECT_EQ(rel(r, dir.path), (std::vector<std::string>{"in/.hidden.png", "in/a.jpg", "in/b.MP4", "in/c/d.mov",
                                                          "in/notes.txt", "in/linked/x.jpg"}));
  // Each visit of the folder reports its dangling link; the files themselves come once.
  ASSERT_EQ(r.failures.size(), 3u);
  EXPECT_EQ(r.failures[2].path, (dir.path / "in/dangling.mp4").string());
  EXPECT_EQ(r.failures[0].path, (dir.path / "in/dangling.mp4").string());
  EXPECT_EQ(r.failures[0].error.code, "source_missing");
  EXPECT_EQ(r.failures[1].path, (dir.path / "missing").string());
  EXPECT_EQ(r.failures[1].error.message, "导入路径不存在");
}

// A path that exists but is neither a regular file nor a folder is never handed to the probe.
TEST(Scan, PathThatIsNeitherFileNorFolderFails) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path / "pipe.mp4").c_str(), 0600), 0);
  for (const fs::path& p : {dir.path / "pipe.mp4", fs::path("/dev/null")}) {
    SCOPED_TRACE(p.string());
    auto r = scan({p.string()}).value();
    EXPECT_TRUE(r.files.empty());
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].path, p.string());
    EXPECT_EQ(r.failures[0].error, zo_contracts::ToolError("source_missing", "导入路径不是普通文件"));
  }
}

// Paths the studio must never read as footage: a name a NUL cuts short, and kernel state, named
// directly, through a link or met in a walked folder. Each is one invalid_path failure; nothing
// of it reaches the file list.
TEST(Scan, CutNamesAndKernelStateAreRefused) {
  using namespace std::string_literals;
  TempDir dir;
  write_text(dir.path / "clip.mp4", "x");
  write_text(dir.path / "in/a.jpg", "x");
  fs::create_symlink("/proc/self/environ", dir.path / "in/env.mp4");
  fs::create_symlink("/proc/self/environ", dir.path / "environ");
  const ToolError invalid("invalid_path", "路径无效");
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> files;  // relative to the folder
    std::string failed;              // the failure's path
    std::optional<std::string> details;
  };
  const std::string cut = (dir.path / "clip.mp4").string() + "\0.png"s;
  const std::vector<Case> cases = {
      {"NUL inside the name", cut, {}, zo_basics::lossy_utf8(cut), zo_contracts::json::debug_quote(cut)},
      {"kernel file", "/proc/self/environ", {}, "/proc/self/environ", "/proc/self/environ"},
      {"kernel folder", "/proc/self", {}, "/proc/self", "/proc/self"},
      {"device folder", "/dev", {}, "/dev", "/dev"},
      {"link to a kernel file", (dir.path / "environ").string(), {}, (dir.path / "environ").string(), (dir.path / "environ").string()},
      {"link in a walked folder", (dir.path / "in").string(), {"in/a.jpg"}, (dir.path / "in/env.mp4").string(),
       (dir.path / "in/env.mp4").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = scan({c.input});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(rel(*r, dir.path), c.files);
    ASSERT_EQ(r->failures.size(), 1u);
    EXPECT_EQ(r->failures[0].path, c.failed);
    EXPECT_EQ(r->failures[0].error, ToolError(invalid).with_details(*c.details));
  }
  FfmpegBackend b;
  auto registered = register_with_capture("/proc/self/environ", b);
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error().code, "invalid_path");
}

// The walk ends at its bound on folder entries, and at once when its run is stopped.
TEST(Scan, WalkIsBoundedAndStoppable) {
  TempDir dir;
  for (auto n : {"trip/a.jpg", "trip/b.jpg", "trip/day2/c.mp4"}) write_text(dir.path / n, "x");
  const std::string trip = (dir.path / "trip").string();
  // Four entries: a.jpg, b.jpg, day2 and day2/c.mp4.
  auto within = scan({trip}, {.max_entries = 4});
  ASSERT_TRUE(within.has_value()) << within.error().to_string();
  EXPECT_EQ(rel(*within, dir.path), (std::vector<std::string>{"trip/a.jpg", "trip/b.jpg", "trip/day2/c.mp4"}));
  // The bound counts over every input path.
  for (const auto& inputs : std::vector<std::vector<std::string>>{{trip}, {(dir.path / "trip/day2").string(), trip}}) {
    auto over = scan(inputs, {.max_entries = 3});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().code, "too_many_files");
    EXPECT_EQ(over.error().message, "导入的文件夹里文件太多（超过 3 个），请选择更小的文件夹");
  }
  // A stop ends the walk, and the pairing of files named directly, which no walk lists.
  std::atomic<bool> stop{true};
  for (const auto& inputs : std::vector<std::vector<std::string>>{
           {trip}, {(dir.path / "trip/a.jpg").string(), (dir.path / "trip/b.jpg").string()}}) {
    SCOPED_TRACE(inputs.front());
    auto stopped = scan(inputs, {.stop = &stop});
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), ToolError("cancelled", "已停止"));
  }
  EXPECT_EQ(kScanMaxEntries, 100'000u);
}

// A walk held in the kernel (an entry on a mount that stopped answering) still ends at a stop: the
// scan answers cancelled while the entry is held, and the walk left behind ends once it is let go.
TEST(Scan, AStopEndsAWalkHeldAtAnEntry) {
  TempDir dir;
  for (auto n : {"card/a.jpg", "card/b.mp4"}) write_text(dir.path / n, "x");
  auto hold = std::make_shared<zo_test::HeldCall>();
  ScopedWalkEntry seam([hold](const fs::path&) { hold->hold(); });
  std::atomic<bool> stop{false};
  std::thread stopper([&] { hold->stop_when_held(stop); });
  auto scanned = scan({(dir.path / "card").string()}, {.stop = &stop});
  stopper.join();
  EXPECT_TRUE(hold->release()) << "the scan waited for the held entry";
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error(), ToolError("cancelled", "已停止"));
}

// What a system or a device made on a card (deleted files, its thumbnails and proxies) is passed
// over by a folder walk and counted in the folder it sits in; the card's own footage and a hidden
// file of the user's are taken, and so is whatever only looks like those system folders.
TEST(Scan, TrashAndCachesOfSystemsAndDevicesArePassedOver) {
  struct Row {
    const char* file;    // a media file made inside the card, at or under the entry tested
    const char* passed;  // the entry passed over, relative to the card; nullptr: the file is taken
    const char* with = nullptr;  // a file of no media made beside, passed over in its own folder
  };
  const Row rows[] = {
      // macOS
      {".Trashes/501/deleted.mp4", ".Trashes"},
      {".Spotlight-V100/Store-V2/preview.jpg", ".Spotlight-V100"},
      {".fseventsd/clip.mp4", ".fseventsd"},
      {".DocumentRevisions-V100/PerUID/501/1/IMG_0001.jpg", ".DocumentRevisions-V100"},
      {".TemporaryItems/folders.501/IMG_0001.jpg", ".TemporaryItems"},
      {"._IMG_0001.MOV", "._IMG_0001.MOV"},
      // Linux
      {".Trash-1000/files/deleted.mp4", ".Trash-1000"},
      {".Trash/1000/files/deleted.mp4", ".Trash"},
      {"home/.local/share/Trash/files/deleted.mp4", "home/.local/share/Trash"},
      {"home/.cache/thumbnails/normal/0f3a.png", "home/.cache/thumbnails"},
      // Windows, in any case
      {"$RECYCLE.BIN/S-1-5-21-1000/$RX1Y2.mp4", "$RECYCLE.BIN"},
      {"$Recycle.Bin/S-1-5-21-1000/$RX1Y2.mp4", "$Recycle.Bin"},
      {"RECYCLER/S-1-5-21-1000/Dc1.jpg", "RECYCLER"},
      {"System Volume Information/restore.jpg", "System Volume Information"},
      // Android
      {"DCIM/.thumbnails/1735689600123.jpg", "DCIM/.thumbnails"},
      {"DCIM/100MEDIA/.trashed-1738281600-IMG_0002.jpg", "DCIM/100MEDIA/.trashed-1738281600-IMG_0002.jpg"},
      // Synology NAS
      {"DCIM/100MEDIA/@eaDir/IMG_0001.JPG/SYNOPHOTO_THUMB_XL.jpg", "DCIM/100MEDIA/@eaDir"},
      {"#recycle/deleted.mp4", "#recycle"},
      // Sony cards, by their place beside the clips, in any case
      {"PRIVATE/M4ROOT/SUB/C0001S03.MP4", "PRIVATE/M4ROOT/SUB"},
      {"PRIVATE/M4ROOT/THMBNL/C0001T01.JPG", "PRIVATE/M4ROOT/THMBNL"},
      {"private/m4root/thmbnl/c0001t01.jpg", "private/m4root/thmbnl"},
      {"XDROOT/Sub/C0001S03.MP4", "XDROOT/Sub"},
      {"XDROOT/Thmbnl/C0001.JPG", "XDROOT/Thmbnl"},
      // Android: a capture not finished
      {"DCIM/Camera/.pending-1738281600-VID_0003.mp4", "DCIM/Camera/.pending-1738281600-VID_0003.mp4"},
      // Sync tools' old versions and deleted files
      {"DCIM/.stversions/CLIP0001~20250101-101010.MP4", "DCIM/.stversions"},
      {".dropbox.cache/2025-01-01/old.mp4", ".dropbox.cache"},
      {"Camera/.sync/Archive/IMG_0001.JPG", "Camera/.sync/Archive"},
      {"Pictures/.dtrash/files/IMG_0001.JPG", "Pictures/.dtrash"},
      {"Photos Library.photoslibrary/resources/derivatives/1/IMG_0001_1_105_c.jpeg",
       "Photos Library.photoslibrary/resources/derivatives"},
      {"Photos Library.photoslibrary/resources/proxies/derivatives/00/IMG_0002.mov",
       "Photos Library.photoslibrary/resources/proxies"},
      // NAS recycle bins: QNAP, Samba
      {"@Recycle/deleted.mp4", "@Recycle"},
      {".recycle/deleted.mp4", ".recycle"},
      // NAS snapshots and thumbnails: Synology, QNAP
      {"#snapshot/GMT+08_2025-01-01_0000/DCIM/CLIP0001.MP4", "#snapshot"},
      {"DCIM/.@__thumb/s100IMG_0001.JPG", "DCIM/.@__thumb"},
      // Sync tools' local trash: MEGA, Insync, Koofr (inside its folder)
      {"MEGA/.debris/2025-01-01 10-10-10/clip.mp4", "MEGA/.debris"},
      {"Drive/.insync-trash/clip.mp4", "Drive/.insync-trash"},
      {"home/Koofr/SyncTrash/clip.mp4", "home/Koofr/SyncTrash"},
      // Panasonic P2 cards, in any case
      {"CONTENTS/PROXY/0001AB.MP4", "CONTENTS/PROXY"},
      {"contents/proxy/0001ab.mp4", "contents/proxy"},
      {"CONTENTS/ICON/0001AB.BMP", "CONTENTS/ICON"},
      // Editors' renders and converted copies
      {"Trip.fcpbundle/Day 1/Render Files/High Quality Media/Timeline/r1.mov", "Trip.fcpbundle/Day 1/Render Files"},
      {"Trip.fcpbundle/Day 1/Transcoded Media/Proxy Media/C0001.mov", "Trip.fcpbundle/Day 1/Transcoded Media"},
      {"Trip.fcpbundle/Render Files/r1.mov", "Trip.fcpbundle/Render Files"},
      {"iMovie Library.imovielibrary/Trip/Render Files/r1.mov", "iMovie Library.imovielibrary/Trip/Render Files"},
      {"iMovie Library.imovielibrary/Trip/Transcoded Media/clip.mov",
       "iMovie Library.imovielibrary/Trip/Transcoded Media"},
      {"Edit/Adobe Premiere Pro Video Previews/Sequence 01.prv/preview.mov", "Edit/Adobe Premiere Pro Video Previews"},
      {"Edit/Adobe Premiere Pro Audio Previews/a.mp4", "Edit/Adobe Premiere Pro Audio Previews"},
      {"Edit/Adobe Premiere Pro Auto-Save/clip.mp4", "Edit/Adobe Premiere Pro Auto-Save"},
      {"Edit/Proxies/C0001_Proxy.mov", "Edit/Proxies", "Edit/Trip.prproj"},
      // Names the user chose
      {"DCIM/Camera/pending-1738281600-VID_0004.mp4", nullptr},
      {"DCIM/Camera/.pending-VID_0004.mp4", nullptr},
      {"DCIM/stversions/CLIP0002.MP4", nullptr},
      {"dropbox.cache/clip.mp4", nullptr},
      {"Camera/sync/Archive/IMG_0003.JPG", nullptr},
      {"Camera/Archive/IMG_0003.JPG", nullptr},
      {"Pictures/dtrash/IMG_0003.JPG", nullptr},
      {"Photos Library.photoslibrary/originals/1/IMG_0001.HEIC", nullptr},
      {"Photos Library.photoslibrary/derivatives/IMG_0001.jpeg", nullptr},
      {"Trip/resources/derivatives/IMG_0001.jpeg", nullptr},
      {".photoslibrary/resources/proxies/IMG_0002.mov", nullptr},
      {"Recycle/clip.mp4", nullptr},
      {"recycle/clip.mp4", nullptr},
      {".mine/clip.mp4", nullptr},
      {"Trash/clip.mp4", nullptr},
      {".Trash-me/clip.mp4", nullptr},
      {"DCIM/thumbnails/IMG_0004.jpg", nullptr},
      {"DCIM/100MEDIA/.trashed-IMG_0003.jpg", nullptr},
      {"SUB/C0002.MP4", nullptr},
      {"backup/M4ROOT/SUB/C0002.MP4", nullptr},
      {"home/.local/Trash/clip.mp4", nullptr},
      {"debris/clip.mp4", nullptr},
      {"snapshot/clip.mp4", nullptr},
      {"SyncTrash/clip.mp4", nullptr},
      {"Dropbox/SyncTrash/clip.mp4", nullptr},
      {"PROXY/C0001.MP4", nullptr},
      {"backup/PROXY/C0001.MP4", nullptr},
      {"Render Files/clip.mov", nullptr},
      {"Projects/Trip/Render Files/clip.mov", nullptr},
      {"Transcoded Media/clip.mov", nullptr},
      {".fcpbundle/Render Files/clip.mov", nullptr},
      {"Trip.fcpbundle/Day 1/Original Media/C0001.mov", nullptr},
      {"Edit/Previews/clip.mov", nullptr},
      {"Edit/Proxies/C0001_Proxy.mov", nullptr},
      {"Footage/Proxies/C0001_Proxy.mov", nullptr, "Edit/Trip.prproj"},
  };
  // The card's own footage, wherever a row adds to it.
  const std::vector<std::string> own = {".hidden.mp4", "DCIM/100MEDIA/CLIP0001.MP4", "DCIM/100MEDIA/IMG_0001.JPG",
                                        "PRIVATE/M4ROOT/CLIP/C0001.MP4", "XDROOT/Clip/C0001.MP4"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    TempDir dir;
    const fs::path card = dir.path / "card";
    for (const auto& f : own) write_text(card / f, "x");
    write_text(card / row.file, "x");
    if (row.with) write_text(card / row.with, "x");
    auto scanned = scan({card.string()});
    ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
    std::vector<std::string> want = own;
    if (!row.passed) want.push_back(row.file);
    std::vector<std::string> got = rel(*scanned, card);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(scanned->failures.empty());
    using Passed = std::vector<std::pair<std::string, std::size_t>>;
    Passed passed, want_passed;
    for (const auto& p : scanned->passed_over) passed.emplace_back(p.folder.string(), p.files);
    std::map<std::string, std::size_t> counts;
    for (const char* entry : {row.passed, row.with})
      if (entry) ++counts[(card / entry).parent_path().string()];
    for (const auto& [folder, n] : counts) want_passed.emplace_back(folder, n);
    std::sort(passed.begin(), passed.end());
    EXPECT_EQ(passed, want_passed);
  }
}

// A path the user names is taken as it is: the trash folder as the import's root, a trashed file,
// and a Sony card's clip folder; the place on the card is judged from the whole path all the same.
TEST(Scan, TrashAndCachesNamedDirectlyAreTaken) {
  TempDir dir;
  const fs::path card = dir.path / "card";
  for (auto n : {".Trashes/501/deleted.mp4", "DCIM/100MEDIA/.trashed-1738281600-IMG_0002.jpg",
                 "PRIVATE/M4ROOT/CLIP/C0001.MP4", "PRIVATE/M4ROOT/SUB/C0001S03.MP4"})
    write_text(card / n, "x");
  struct Row {
    const char* input;
    std::vector<std::string> files;
    std::vector<std::string> passed;  // the folders that passed one entry over, as walked
  };
  const Row rows[] = {
      {".Trashes", {".Trashes/501/deleted.mp4"}, {}},
      {"DCIM/100MEDIA/.trashed-1738281600-IMG_0002.jpg", {"DCIM/100MEDIA/.trashed-1738281600-IMG_0002.jpg"}, {}},
      {"PRIVATE/M4ROOT/SUB", {"PRIVATE/M4ROOT/SUB/C0001S03.MP4"}, {}},
      {"PRIVATE/M4ROOT", {"PRIVATE/M4ROOT/CLIP/C0001.MP4"}, {"PRIVATE/M4ROOT"}},
      {"PRIVATE/M4ROOT/", {"PRIVATE/M4ROOT/CLIP/C0001.MP4"}, {"PRIVATE/M4ROOT/"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    auto scanned = scan({(card / row.input).string()});
    ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
    EXPECT_EQ(rel(*scanned, card), row.files);
    std::vector<std::string> passed, want;
    for (const auto& p : scanned->passed_over) {
      EXPECT_EQ(p.files, 1u);
      passed.push_back(p.folder.string());
    }
    for (const auto& f : row.passed) want.push_back((card / f).string());
    EXPECT_EQ(passed, want);
  }
}

// The server's own data root holds no footage of its own: a walk that meets it (by its device and
// inode, also through another spelling of it), or is given it as the folder to import, passes its
// data folder over and counts it, and takes the user's files beside it, though the root bears a
// root's marks. A walk passes over another studio's root, known by its marks (its lock file and
// data folder: a root left on a card by an earlier server, or this root under a spelling that has
// an inode of its own), and a copy of a root's data folder alone (its tasks and artifacts folders).
// A file or a folder of any of them named directly is taken; a folder with only one of the marks
// is the user's.
TEST(Scan, TheDataRootIsNotWalked) {
  TempDir dir;
  const fs::path videos = dir.path / "Videos";
  for (auto n : {"trip/clip.mp4", "zorvane/zo-studio.lock", "zorvane/data/artifacts/p1/thumbnails/a1.jpg",
                 "zorvane/data/tasks/p1/project.json", "zorvane/exports/cut.mp4", "zorvane/beside.mp4",
                 "zorvane-old/clip.mp4", "ZORVANE/zo-studio.lock", "ZORVANE/data/artifacts/p1/thumbnails/a1.jpg",
                 "lock-only/zo-studio.lock", "lock-only/clip.mp4", "data-only/data/artifacts/clip.mp4",
                 "backup/data-copy/tasks/p1/project.json", "backup/data-copy/artifacts/p1/thumbnails/a1.jpg"})
    write_text(videos / n, "x");
  fs::create_directories(videos / "ZORVANE/data/runs");
  fs::create_directories(videos / "lock-only/data");
  fs::create_directory_symlink(videos / "zorvane", dir.path / "root-link");
  struct Row {
    const char* label;
    std::vector<std::string> inputs;  // relative to Videos
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::size_t>> passed;
  };
  const Row rows[] = {
      {"roots under the imported folder",
       {""},
       {"data-only/data/artifacts/clip.mp4", "lock-only/clip.mp4", "trip/clip.mp4", "zorvane/beside.mp4",
        "zorvane/exports/cut.mp4", "zorvane-old/clip.mp4"},
       {{"", 1}, {"backup", 1}, {"lock-only", 1}, {"zorvane", 2}}},
      {"the root as the imported folder",
       {"zorvane"},
       {"zorvane/beside.mp4", "zorvane/exports/cut.mp4"},
       {{"zorvane", 2}}},
      {"the root as the imported folder, through a link",
       {"../root-link"},
       {"../root-link/beside.mp4", "../root-link/exports/cut.mp4"},
       {{"../root-link", 2}}},
      {"a file of it named directly", {"zorvane/exports/cut.mp4"}, {"zorvane/exports/cut.mp4"}, {}},
      {"a folder of it named directly", {"zorvane/exports"}, {"zorvane/exports/cut.mp4"}, {}},
      {"its data folder named directly",
       {"zorvane/data"},
       {"zorvane/data/artifacts/p1/thumbnails/a1.jpg"},
       {{"zorvane/data/tasks/p1", 1}}},
      {"a file of another root named directly",
       {"ZORVANE/data/artifacts/p1/thumbnails/a1.jpg"},
       {"ZORVANE/data/artifacts/p1/thumbnails/a1.jpg"},
       {}},
      {"another root named directly", {"ZORVANE"}, {"ZORVANE/data/artifacts/p1/thumbnails/a1.jpg"}, {{"ZORVANE", 1}}},
      {"a copy of a data folder named directly",
       {"backup/data-copy"},
       {"backup/data-copy/artifacts/p1/thumbnails/a1.jpg"},
       {{"backup/data-copy/tasks/p1", 1}}},
  };
  for (const fs::path& root : {videos / "zorvane", dir.path / "root-link"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.label) + " / " + root.string());
      std::vector<std::string> inputs;
      for (const auto& i : row.inputs) inputs.push_back((videos / i).string());
      auto scanned = scan(inputs, {.data_root = fs::canonical(root)});
      ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
      EXPECT_EQ(rel(*scanned, videos), row.files);
      std::vector<std::pair<std::string, std::size_t>> passed, want;
      for (const auto& p : scanned->passed_over) passed.emplace_back(p.folder.string(), p.files);
      for (const auto& [f, n] : row.passed) want.emplace_back((videos / f).string(), n);
      EXPECT_EQ(passed, want);
    }
  }
}

// A bind mount of a folder above the data root reaches the root under a path of its own: the
// walk still knows it by its device and inode (the root here bears no marks), passes its data
// folder over and takes what lies beside it.
TEST(Scan, TheDataRootIsKnownThroughABindMount) {
  TempDir dir;
  const fs::path videos = dir.path / "Videos";
  for (auto n : {"trip/clip.mp4", "zorvane/data/artifacts/p1/thumbnails/a1.jpg", "zorvane/beside.mp4"})
    write_text(videos / n, "x");
  const fs::path bound = dir.path / "bound";
  fs::create_directories(bound);
  if (::mount(videos.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "a bind mount is not permitted here: " << std::strerror(errno);
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{bound};
  auto scanned = scan({bound.string()}, {.data_root = fs::canonical(videos / "zorvane")});
  ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
  EXPECT_EQ(rel(*scanned, bound), (std::vector<std::string>{"trip/clip.mp4", "zorvane/beside.mp4"}));
  ASSERT_EQ(scanned->passed_over.size(), 1u);
  EXPECT_EQ(scanned->passed_over[0].folder, bound / "zorvane");
  EXPECT_EQ(scanned->passed_over[0].files, 1u);
}

// The folder e2fsck keeps at the root of an ext file system (a drive's mount point; a bind mount's
// here) is passed over and counted; one of that name anywhere else is the user's.
TEST(Scan, LostAndFoundAtAFileSystemRootIsPassedOver) {
  TempDir dir;
  const fs::path drive = dir.path / "drive";
  for (auto n : {"clip.mp4", "lost+found/#12.mp4", "trip/lost+found/found.mp4"}) write_text(drive / n, "x");
  const fs::path mounted = dir.path / "mnt";
  fs::create_directories(mounted);
  {
    auto scanned = scan({drive.string()});
    ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
    EXPECT_EQ(rel(*scanned, drive),
              (std::vector<std::string>{"clip.mp4", "lost+found/#12.mp4", "trip/lost+found/found.mp4"}));
    EXPECT_TRUE(scanned->passed_over.empty());
  }
  if (::mount(drive.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "a bind mount is not permitted here: " << std::strerror(errno);
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mounted};
  auto scanned = scan({mounted.string()});
  ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
  EXPECT_EQ(rel(*scanned, mounted), (std::vector<std::string>{"clip.mp4", "trip/lost+found/found.mp4"}));
  EXPECT_TRUE(scanned->failures.empty());
  ASSERT_EQ(scanned->passed_over.size(), 1u);
  EXPECT_EQ(scanned->passed_over[0].folder, mounted);
  EXPECT_EQ(scanned->passed_over[0].files, 1u);
}

// A still and its video whose names are one name in two Unicode forms (a card copied on a Mac writes
// names decomposed; a file renamed elsewhere is composed) are one Live Photo, met in a walk or named,
// and each finds the other beside it.
TEST(Scan, LivePhotoNamesInEitherNormalFormArePaired) {
  const std::string composed = "Caf\u00e9", decomposed = "Cafe\u0301";
  struct Row {
    std::string still, video;
  };
  for (const Row& row : {Row{composed, decomposed}, Row{decomposed, composed}}) {
    SCOPED_TRACE(row.still + ".JPG / " + row.video + ".MOV");
    TempDir dir;
    const fs::path still = dir.path / "p" / (row.still + ".JPG"), video = dir.path / "p" / (row.video + ".MOV");
    write_text(still, "x");
    write_text(video, "x");
    for (const auto& inputs : std::vector<std::vector<std::string>>{{(dir.path / "p").string()}, {still.string()}}) {
      SCOPED_TRACE(inputs.front());
      auto r = scan(inputs).value();
      EXPECT_EQ(r.files, std::vector<fs::path>{video});
      EXPECT_EQ(r.live_stills, (std::map<fs::path, fs::path>{{video, still}}));
    }
    constexpr std::string_view stills[] = {"heic", "heif", "jpg", "jpeg"}, videos[] = {"mov"};
    EXPECT_EQ(sibling_with_extension(video, stills), still);
    EXPECT_EQ(sibling_with_extension(still, videos), video);
  }
}

// Folders nested past the system's path limit (made through descriptors, as a tool that walks by
// them can) are named as failures, a folder and a file alike, never dropped without a word.
TEST(Scan, PathsPastThePathLimitAreNamed) {
  TempDir dir;
  const std::string name(200, 'd');
  std::vector<int> fds{::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(fds.back(), 0);
  fs::path deep = dir.path;
  while (deep.native().size() + name.size() + 1 < PATH_MAX) {
    ASSERT_EQ(::mkdirat(fds.back(), name.c_str(), 0755), 0) << std::strerror(errno);
    fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
    deep /= name;
  }
  // `deep` is within the limit; its entries are past it.
  ASSERT_EQ(::mkdirat(fds.back(), name.c_str(), 0755), 0) << std::strerror(errno);
  const std::string clip_name = name + ".mp4";
  const int clip = ::openat(fds.back(), clip_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(clip, 0);
  ::close(clip);
  auto scanned = scan({dir.path.string()});
  // Taken apart through the same descriptors, deepest first.
  ASSERT_EQ(::unlinkat(fds.back(), clip_name.c_str(), 0), 0);
  ASSERT_EQ(::unlinkat(fds.back(), name.c_str(), AT_REMOVEDIR), 0);
  for (std::size_t i = fds.size() - 1; i > 0; --i) {
    ::close(fds[i]);
    ASSERT_EQ(::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR), 0) << std::strerror(errno);
  }
  ::close(fds.front());
  ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
  EXPECT_TRUE(scanned->files.empty());
  std::vector<std::string> failed;
  for (const auto& f : scanned->failures) {
    EXPECT_EQ(f.error.code, "io_error") << f.error.to_string();
    EXPECT_NE(f.error.details.value_or("").find("File name too long"), std::string::npos) << f.error.to_string();
    failed.push_back(f.path);
  }
  EXPECT_EQ(failed, (std::vector<std::string>{(deep / name).string(), (deep / clip_name).string()}));
}

// A linked folder inside a walked folder is not followed, and the folder says it passed it over;
// an entry the system will not look at (a loop of links) is that error, not a missing path.
TEST(Scan, LinkedFoldersAreCountedAndUnreadableEntriesSayWhy) {
  TempDir dir;
  write_text(dir.path / "in/clip.mp4", "x");
  write_text(dir.path / "other/x.jpg", "x");
  fs::create_directory_symlink(dir.path / "other", dir.path / "in/linked");
  fs::create_symlink(dir.path / "in/loop-b.mp4", dir.path / "in/loop-a.mp4");
  fs::create_symlink(dir.path / "in/loop-a.mp4", dir.path / "in/loop-b.mp4");
  auto scanned = scan({(dir.path / "in").string()});
  ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
  EXPECT_EQ(rel(*scanned, dir.path), (std::vector<std::string>{"in/clip.mp4"}));
  ASSERT_EQ(scanned->passed_over.size(), 1u);
  EXPECT_EQ(scanned->passed_over[0].folder, dir.path / "in");
  EXPECT_EQ(scanned->passed_over[0].files, 1u);
  ASSERT_EQ(scanned->failures.size(), 2u);
  for (const auto& f : scanned->failures) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(f.error.code, "io_error") << f.error.to_string();
    EXPECT_NE(f.error.details.value_or("").find("symbolic links"), std::string::npos) << f.error.to_string();
  }
}

// Each Live Photo's video remembers the still it stands for, whichever of the two came first or
// how the still was reached; a video with no still met stands for none.
TEST(Scan, LivePhotoVideosKnowTheirStill) {
  TempDir dir;
  for (auto n : {"p/IMG_0001.HEIC", "p/IMG_0001.MOV", "q/IMG_0002.JPG", "q/IMG_0002.MOV", "r/IMG_0003.JPG",
                 "r/IMG_0003.MOV"})
    write_text(dir.path / n, "x");
  auto r = scan({(dir.path / "p").string(), (dir.path / "q/IMG_0002.MOV").string(), (dir.path / "q/IMG_0002.JPG").string(),
                 (dir.path / "r/IMG_0003.MOV").string()})
               .value();
  EXPECT_EQ(rel(r, dir.path), (std::vector<std::string>{"p/IMG_0001.MOV", "q/IMG_0002.MOV", "r/IMG_0003.MOV"}));
  std::map<fs::path, fs::path> want = {{dir.path / "p/IMG_0001.MOV", dir.path / "p/IMG_0001.HEIC"},
                                       {dir.path / "q/IMG_0002.MOV", dir.path / "q/IMG_0002.JPG"}};
  EXPECT_EQ(r.live_stills, want);
}

// The pairs come from one listing of each folder, however many stills it holds: a walked folder
// is listed by its walk alone, and the folder of stills named directly once for all of them.
TEST(Scan, LivePhotoPairsComeFromOneListingPerFolder) {
  TempDir dir;
  std::vector<std::string> stills, videos, day2;
  for (int i = 0; i < 30; ++i) {
    const std::string stem = fmt::format("p/IMG_{:04}", i);
    stills.push_back((dir.path / (stem + ".HEIC")).string());
    videos.push_back(stem + ".MOV");
    write_text(dir.path / (stem + ".HEIC"), "x");
    write_text(dir.path / (stem + ".MOV"), "x");
  }
  for (int i = 0; i < 10; ++i) {
    const std::string stem = fmt::format("p/day2/IMG_{:04}", i);
    day2.push_back(stem + ".mov");
    write_text(dir.path / (stem + ".jpg"), "x");
    write_text(dir.path / (stem + ".mov"), "x");
  }
  std::vector<std::string> walked = videos;
  walked.insert(walked.end(), day2.begin(), day2.end());
  struct Row {
    const char* label;
    std::vector<std::string> inputs;
    std::vector<std::string> files;  // relative to the folder
    std::size_t listings;
  };
  const std::vector<Row> rows = {
      {"a walked folder and one under it", {(dir.path / "p").string()}, walked, 2},
      {"stills named directly", stills, videos, 1},
      {"a folder and stills of it named", [&] {
         std::vector<std::string> in = stills;
         in.push_back((dir.path / "p").string());
         return in;
       }(), walked, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::size_t before = folder_listings();
    auto r = scan(row.inputs);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(folder_listings() - before, row.listings);
    EXPECT_EQ(rel(*r, dir.path), row.files);
    EXPECT_EQ(r->live_stills.size(), row.files.size());
  }
}

TEST(Scan, LivePhotosBecomeTheirVideo) {
  TempDir dir;
  for (auto n : {"p/IMG_0001.HEIC", "p/IMG_0001.JPG", "p/IMG_0001.MOV", "p/IMG_0002.JPG"}) write_text(dir.path / n, "x");
  auto r = scan({(dir.path / "p").string()}).value();
  EXPECT_EQ(rel(r, dir.path), (std::vector<std::string>{"p/IMG_0001.MOV", "p/IMG_0002.JPG"}));
  constexpr std::string_view stills[] = {"heic", "heif", "jpg", "jpeg"};
  EXPECT_EQ(sibling_with_extension(dir.path / "p/IMG_0001.MOV", stills), dir.path / "p/IMG_0001.HEIC");
  EXPECT_FALSE(sibling_with_extension(dir.path / "p/IMG_0002.JPG", std::span<const std::string_view>(stills).subspan(0, 2)));
}

// Extensions are compared without regard to case, also where the file system keeps case apart.
TEST(Register, LivePhotoPairsWhoseExtensionsDifferInCase) {
  struct Case {
    const char* still;
    const char* video;
  };
  const Case cases[] = {
      {"IMG_0005.Jpg", "IMG_0005.MOV"},
      {"IMG_0003.jpg", "IMG_0003.Mov"},
      {"IMG_0007.Heic", "IMG_0007.mov"},
      {"IMG_0009.JPG", "IMG_0009.mov"},
  };
  FfmpegBackend b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.still);
    TempDir dir;
    write_text(dir.path / c.still, "still");
    fs::copy_file(fx_video(), dir.path / c.video);
    auto r = scan({dir.path.string()}).value();
    EXPECT_TRUE(r.failures.empty());
    ASSERT_EQ(rel(r, dir.path), (std::vector<std::string>{c.video}));
    auto asset = register_with_capture(r.files[0].string(), b);
    ASSERT_TRUE(asset) << asset.error().to_string();
    EXPECT_EQ(asset->first.info.kind, zo_contracts::MediaKind::video);
    ASSERT_TRUE(asset->first.live_photo);
    EXPECT_EQ(asset->first.live_photo->still_path, (dir.path / c.still).string());
  }
}

TEST(Register, AssetWithCaptureReadingAndLivePhoto) {
  TempDir dir;
  fs::copy_file(fx_tagged(), dir.path / "IMG_0001.MOV");
  fs::copy_file(fx_jpeg(), dir.path / "IMG_0001.JPG");
  FfmpegBackend b;
  auto r = register_with_capture((dir.path / "IMG_0001.MOV").string(), b);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& [asset, reading] = *r;
  EXPECT_EQ(asset.id.size(), 36u);
  EXPECT_EQ(asset.name, "IMG_0001.MOV");
  EXPECT_EQ(asset.source_path, (dir.path / "IMG_0001.MOV").string());
  EXPECT_EQ(asset.source_size, fs::file_size(dir.path / "IMG_0001.MOV"));
  EXPECT_GT(asset.source_modified_ms, 1600000000000u);
  EXPECT_EQ(asset.info.kind, zo_contracts::MediaKind::video);
  ASSERT_TRUE(asset.live_photo);
  EXPECT_EQ(asset.live_photo->still_path, (dir.path / "IMG_0001.JPG").string());
  ASSERT_TRUE(reading);
  EXPECT_TRUE(reading->wall_clock);
  EXPECT_TRUE(reading->location);
  EXPECT_TRUE(asset.samples.empty());
  EXPECT_FALSE(asset.thumbnail_path);

  auto still = register_with_capture(fx_jpeg().string(), b);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->second);
  EXPECT_FALSE(still->first.live_photo);

  auto missing = register_with_capture((dir.path / "none.mp4").string(), b);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "source_missing");
  EXPECT_EQ(missing.error().message, "无法访问原片");

  write_text(dir.path / std::string("bad\xff.mp4"), "x");
  auto bad_name = register_with_capture((dir.path / std::string("bad\xff.mp4")).string(), b);
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().code, "invalid_path");
}

}  // namespace

namespace {

// A big-endian TIFF block, as a phone's EXIF holds it, whose Apple maker note states `id` as the
// Live Photo's content identifier: IFD0 → EXIF's directory → the maker note → tag 0x0011.
std::vector<std::uint8_t> apple_exif(const std::string& id) {
  std::vector<std::uint8_t> out;
  auto u16 = [&](std::uint32_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  };
  // One entry: tag, type, count, value or offset; then no next directory.
  auto directory = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
    u16(1);
    u16(tag);
    u16(type);
    u32(count);
    u32(value);
    u32(0);
  };
  const std::string mark("Apple iOS\0\0\x01MM", 14);
  const std::uint32_t note_size = std::uint32_t(mark.size() + 18 + id.size() + 1);
  out.insert(out.end(), {'M', 'M', 0, 42});
  u32(8);
  directory(0x8769, 4, 1, 26);
  directory(0x927C, 7, note_size, 44);
  out.insert(out.end(), mark.begin(), mark.end());
  directory(0x0011, 2, std::uint32_t(id.size() + 1), std::uint32_t(mark.size() + 18));
  out.insert(out.end(), id.begin(), id.end());
  out.push_back(0);
  return out;
}

// A JPEG photo; with `id`, an APP1 EXIF segment stating it, as a phone's still of a Live Photo. A
// HEIC one is encoded from that JPEG, which carries the EXIF over.
void make_photo(const fs::path& out, const std::optional<std::string>& id) {
  if (out.extension() == ".HEIC") {
    const fs::path jpeg = fs::path(out).replace_extension(".source.jpg");
    make_photo(jpeg, id);
    sh("heif-enc -o " + quote(out) + " " + quote(jpeg) + " >/dev/null");
    fs::remove(jpeg);
    return;
  }
  make_still(out);
  if (!id) return;
  std::string bytes = read_text(out);
  std::vector<std::uint8_t> tiff = apple_exif(*id);
  std::string app1 = "\xFF\xE1";
  const std::size_t length = 2 + 6 + tiff.size();
  app1 += char(length >> 8);
  app1 += char(length & 0xFF);
  app1 += std::string("Exif\0\0", 6);
  app1.append(tiff.begin(), tiff.end());
  bytes.insert(2, app1);
  write_text(out, bytes);
}

// A MOV of `seconds`; with `id`, its QuickTime metadata states it as the content identifier.
void make_motion(const fs::path& out, double seconds, const std::optional<std::string>& id) {
  make_video(out, seconds, 10, 10, false,
             id ? "-movflags use_metadata_tags -metadata com.apple.quicktime.content.identifier=" + *id : "");
}

}  // namespace

namespace {

// A still and a mov of its stem are one Live Photo only when the mov can be the still's motion: a
// few seconds long, or sharing the still's content identifier where both state one. Two phones or
// two cameras counting IMG_1234 on their own give a photo and a clip of one name, each its own.
TEST(Register, AMovIsTheLivePhotoOfItsStillOnlyWhenItCanBeItsMotion) {
  const std::string kOne = "9C6A2F1E-1B7D-4C33-8A0E-5D2B7C1F0A11", kOther = "0D4E8B2A-77C1-4F09-9B3D-2E6A1C5F8B42";
  struct Row {
    const char* label;
    const char* still_name;
    double seconds;
    std::optional<std::string> video_id, still_id;
    bool paired;
  };
  std::vector<Row> rows = {
      {"a 2 s motion, no identifiers", "IMG_1234.JPG", 2.0, {}, {}, true},
      {"a 2 s motion sharing the still's identifier", "IMG_1234.JPG", 2.0, kOne, kOne, true},
      {"a 2 s motion beside a still that states none", "IMG_1234.JPG", 2.0, kOne, {}, true},
      {"a 20 s clip of another camera", "IMG_1234.JPG", 20.0, {}, {}, false},
      {"a 20 s clip with an identifier, the still with none", "IMG_1234.JPG", 20.0, kOne, {}, false},
      {"a 20 s clip sharing the still's identifier", "IMG_1234.JPG", 20.0, kOne, kOne, true},
      {"a 2 s clip whose identifier is not the still's", "IMG_1234.JPG", 2.0, kOther, kOne, false},
  };
  if (have_heif_enc()) {
    rows.push_back({"a 20 s clip sharing the HEIC still's identifier", "IMG_1234.HEIC", 20.0, kOne, kOne, true});
    rows.push_back({"a 2 s clip whose identifier is not the HEIC still's", "IMG_1234.HEIC", 2.0, kOther, kOne, false});
  }
  FfmpegBackend b;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    const fs::path still = dir.path / row.still_name, video = dir.path / "IMG_1234.MOV";
    make_photo(still, row.still_id);
    make_motion(video, row.seconds, row.video_id);
    auto r = register_with_capture(video.string(), b);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->first.info.kind, zo_contracts::MediaKind::video);
    EXPECT_EQ(r->first.live_photo.has_value(), row.paired);
    if (row.paired && r->first.live_photo) {
      EXPECT_EQ(r->first.live_photo->still_path, still.string());
    }
    // The photo is a photo whatever the video beside it.
    auto photo = register_with_capture(still.string(), b);
    ASSERT_TRUE(photo) << photo.error().to_string();
    EXPECT_EQ(photo->first.info.kind, zo_contracts::MediaKind::image);
  }
}

}  // namespace
