#pragma once
// Test support: a data root on a drive of its own, an ext4 file system on an image file, that can
// be cut off as a power cut leaves it or fail in place (still mounted, every read and write an
// I/O error, as a drive pulled without unmounting it), then mounted again.

#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zo_basics/process.hpp"
#include "zo_test/eventually.hpp"

namespace zo_test {

// The ext4 shutdown request, and its flag that drops what the journal has not written yet.
#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
inline constexpr __u32 kGoingNoLogFlush = 0x2;

// A program run to its end: its standard output, none when it failed.
inline std::optional<std::string> run_program(const std::string& program, std::vector<std::string> args) {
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
  std::filesystem::path at, image = images.path / "root.img";
  std::string device;
  std::string why_not;  // why the drive could not be made (the test is skipped)
  bool mounted = false;

  explicit Ext4Drive(std::filesystem::path mount_at) : at(std::move(mount_at)) {
    if (::geteuid() != 0) {
      why_not = "needs root to attach a loop device and mount it";
      return;
    }
    if (!run_program("truncate", {"-s", "192M", image.string()}) ||
        !run_program("mkfs.ext4", {"-q", "-F", "-E", "nodiscard", image.string()})) {
      why_not = "cannot make an ext4 image (truncate, mkfs.ext4)";
      return;
    }
    auto dev = run_program("losetup", {"-f", "--show", image.string()});
    if (!dev) {
      why_not = "cannot attach a loop device (losetup)";
      return;
    }
    device = *dev;
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    if (!mount()) why_not = std::string("cannot mount the image: ") + std::strerror(errno);
  }

  // Mounted again once the file system mounted before is gone: a detached mount that a process
  // still used lives on until its last user goes, and a mount of the device meanwhile would be
  // that same file system, shut down, again.
  bool mount() {
    const std::filesystem::path live = "/sys/fs/ext4" / std::filesystem::path(device).filename();
    (void)zo_test::eventually([&] { return !std::filesystem::exists(live); }, 60);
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

  // The file system stops at once, still mounted: every later read and write fails with an I/O
  // error, and what its journal holds in memory is lost (a power cut, a drive pulled in place).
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
    if (!device.empty()) (void)run_program("losetup", {"-d", device});
  }
  Ext4Drive(const Ext4Drive&) = delete;
  Ext4Drive& operator=(const Ext4Drive&) = delete;
};

}  // namespace zo_test
