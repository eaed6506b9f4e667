// Preloaded into the children of a test (LD_PRELOAD): the reads of one file at or past a byte offset
// fail with EIO, as a failing card's or a pulled drive's do, whoever reads it. The file is named by
// ZO_READ_FAULT_FILE (taken by its device and inode) and the offset by ZO_READ_FAULT_FROM; a read
// that would cross the offset stops at it. Without the file named every read is the system's.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);

ReadFn real_read() {
  static const ReadFn real = reinterpret_cast<ReadFn>(::dlsym(RTLD_NEXT, "read"));
  return real;
}

// The offset from which reads of `fd` fail, and where it stands now; false when `fd` is not the file.
bool faulty(int fd, off_t& from, off_t& at) {
  const char* file = std::getenv("ZO_READ_FAULT_FILE");
  const char* offset = std::getenv("ZO_READ_FAULT_FROM");
  if (!file || !offset) return false;
  struct stat target {}, open {};
  if (::stat(file, &target) != 0 || ::fstat(fd, &open) != 0) return false;
  if (!S_ISREG(open.st_mode) || target.st_dev != open.st_dev || target.st_ino != open.st_ino) return false;
  from = static_cast<off_t>(std::strtoll(offset, nullptr, 10));
  at = ::lseek(fd, 0, SEEK_CUR);
  return at >= 0;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  off_t from = 0, at = 0;
  if (faulty(fd, from, at)) {
    if (at >= from) {
      errno = EIO;
      return -1;
    }
    if (static_cast<off_t>(n) > from - at) n = static_cast<size_t>(from - at);
  }
  return real_read()(fd, buf, n);
}
