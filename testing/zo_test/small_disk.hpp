#pragma once
// Test support: a small file system (a tmpfs of a given size, mounted at a folder) that a test can
// fill up, so that the writes of the code under test meet a real full disk. Needs the right to
// mount (root); `mounted()` says whether it could be made.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zo_test {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` at `folder` (created with its parents).
  SmallDisk(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path filler() const { return folder_ / "filler"; }

  // Takes every free block: the file "filler" grows until the disk refuses.
  void fill() const {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    static const char block[4096] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    while (::write(fd, block, 1) > 0) {
    }
    ::close(fd);
  }
  // Gives the space back.
  void free_space() const { std::filesystem::remove(filler()); }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace zo_test
