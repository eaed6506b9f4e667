// What the server answered is on the disk: the data root on an ext4 image that is cut off without
// its journal flushed (as a power cut leaves it), then mounted again. Every answered create, save
// and rename is there, and every export recorded `succeeded` is whole, byte for byte.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api_support.hpp"
#include "zo_basics/digest.hpp"
#include "zo_basics/process.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::json::Value;
using zo_test::started;
using zo_test::Studio;
using zo_test::text_of;

// The ext4 shutdown request, and its flag that drops what the journal has not written yet.
#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
constexpr __u32 kGoingNoLogFlush = 0x2;

// A program run to its end: its standard output, none when it failed.
std::optional<std::string> run(const std::string& program, std::vector<std::string> args) {
  auto path = zo_basics::find_program(program);
  if (!path) return std::nullopt;
  auto out = zo_basics::run_watched(zo_basics::Command(*path, std::move(args)), zo_basics::RunWatch{});
  if (!out || !out->success()) return std::nullopt;
  return out->stdout_bytes;
}

// An ext4 file system on an image file, attached to a loop device and mounted on `at` (a commit
// interval long enough that nothing reaches the journal unless it is flushed). All of it goes at
// the end whatever happens: unmounted, detached, the image removed with its folder.
struct Ext4Drive {
  zo_test::TempDir images;
  fs::path at, image = images.path / "root.img";
  std::string device;
  std::string why_not;  // why the drive could not be made (the test is skipped)
  bool mounted = false;

  explicit Ext4Drive(fs::path mount_at) : at(std::move(mount_at)) {
    if (::geteuid() != 0) {
      why_not = "needs root to attach a loop device and mount it";
      return;
    }
    if (!run("truncate", {"-s", "192M", image.string()}) ||
        !run("mkfs.ext4", {"-q", "-F", "-E", "nodiscard", image.string()})) {
      why_not = "cannot make an ext4 image (truncate, mkfs.ext4)";
      return;
    }
    auto dev = run("losetup", {"-f", "--show", image.string()});
    if (!dev) {
      why_not = "cannot attach a loop device (losetup)";
      return;
    }
    device = *dev;
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    if (!mount()) why_not = std::string("cannot mount the image: ") + std::strerror(errno);
  }

  bool mount() {
    mounted = ::mount(device.c_str(), at.c_str(), "ext4", 0, "commit=600") == 0;
    return mounted;
  }

  // Everything written so far on the disk (the test's own setup, which the server did not write).
  void flush() const {
    int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
  }

  // The power cut: the file system stops at once, and what its journal holds in memory is lost.
  bool cut() const {
    int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    __u32 flags = kGoingNoLogFlush;
    const bool done = ::ioctl(fd, EXT4_IOC_SHUTDOWN, &flags) == 0;
    ::close(fd);
    return done;
  }

  void unmount() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    mounted = false;
  }

  ~Ext4Drive() {
    unmount();
    // A lazily detached mount still used keeps the device until its last user goes (autoclear).
    if (!device.empty()) (void)run("losetup", {"-d", device});
  }
  Ext4Drive(const Ext4Drive&) = delete;
  Ext4Drive& operator=(const Ext4Drive&) = delete;
};

// The bytes of every file beneath a folder, by its path relative to it, as SHA-256.
std::map<std::string, std::string> digests_beneath(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto digest = zo_basics::file_sha256_hex(it->path());
    out[it->path().lexically_relative(folder).string()] = digest ? *digest : "unreadable";
  }
  return out;
}

// The timeline with the footage's first asset as its one clip, `out_us` long, at 160x90 and 10 fps.
Value one_clip(const Value& project, std::int64_t out_us) {
  return zo_test::with_small_output(
      zo_test::with_one_clip(project["timeline"], project["assets"].as_array()[0]["id"], out_us));
}

TEST(ApiPowerCut, EveryAnsweredSaveAndEveryExportCalledDoneIsWholeAfterTheCut) {
  zo_test::TempDir outside;
  const fs::path folder = zo_test::footage(outside);
  Studio s;
  Ext4Drive drive(s.dir.path);
  if (!drive.mounted) GTEST_SKIP() << drive.why_not;
  zo_test::write_paths(s.dir.path);
  drive.flush();
  s.start();

  // Created, imported, exported, then saved and renamed: each answered before the cut.
  const std::string id = s.create_project("trip");
  const std::string p = "/api/projects/" + id;
  const std::string import =
      started(s.send_json("POST", p + "/import", R"({"paths":[")" + folder.string() + R"("]})"), "import", id);
  ASSERT_EQ(s.wait_run(import)["status"].as_string(), "succeeded");
  Value project = s.get(p).json();
  auto saved = s.send_json("PUT", p + "/timeline", text_of(one_clip(project, 500000)));
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const std::string exported = started(s.request("POST", p + "/exports"), "export_video", id);
  Value done = s.wait_run(exported);
  ASSERT_EQ(done["status"].as_string(), "succeeded") << text_of(done);
  const fs::path exports = s.dir.path / "data" / "artifacts" / id / "exports" / exported;
  const auto exported_files = digests_beneath(exports);
  ASSERT_TRUE(exported_files.contains("video.mp4"));

  const std::string second = s.create_project("second");
  project = s.get(p).json();
  saved = s.send_json("PUT", p + "/timeline", text_of(one_clip(project, 300000)));
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const std::uint64_t version = saved.json()["timeline"]["version"].as_u64();
  auto renamed = s.send_json("PUT", p + "/name", R"({"name":"海边"})");
  ASSERT_EQ(renamed.status, 200u) << renamed.body;

  ASSERT_TRUE(drive.cut()) << std::strerror(errno);
  s.stop();
  drive.unmount();
  ASSERT_TRUE(drive.mount()) << std::strerror(errno);
  s.start();

  project = s.get(p).json();
  EXPECT_EQ(project["name"].as_string(), "海边") << text_of(project);
  EXPECT_EQ(project["timeline"]["version"].as_u64(), version) << text_of(project);
  ASSERT_EQ(project["timeline"]["clips"].as_array().size(), 1u) << text_of(project);
  EXPECT_EQ(project["timeline"]["clips"].as_array()[0]["source_out_us"].as_u64(), 300000u);
  EXPECT_EQ(s.get("/api/projects/" + second).status, 200u);
  EXPECT_EQ(s.get("/api/runs/" + import).json()["status"].as_string(), "succeeded");
  EXPECT_EQ(s.get("/api/runs/" + exported).json()["status"].as_string(), "succeeded");
  // The export called done is whole: every file it had, with the same bytes.
  EXPECT_EQ(digests_beneath(exports), exported_files);
  s.stop();
}

}  // namespace
