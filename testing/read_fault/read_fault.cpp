// Preloaded into the children of a test (LD_PRELOAD): the reads of one file at or past a byte offset
// fail, as a failing card's, a pulled drive's or a share's that timed out do, whoever reads it. The
// file is named by ZO_READ_FAULT_FILE (taken by its device and inode) and the offset by
// ZO_READ_FAULT_FROM; a read that would cross the offset stops at it. ZO_READ_FAULT_ERRNO is the
// error they fail with (EIO without it; 0: they read nothing, as at the file's end),
// ZO_READ_FAULT_COUNT how many of them fail in each process before the reads are the system's
// again (all without it). With ZO_READ_FAULT_PROGRAM set, only a process of that program name
// meets them (one reader failing while the others read the file whole); with
// ZO_READ_FAULT_ARGUMENT, only a process one of whose arguments is that text (one pass of a
// program that runs several). Without the file named every read is the system's.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);

ReadFn real_read() {
  static const ReadFn real = reinterpret_cast<ReadFn>(::dlsym(RTLD_NEXT, "read"));
  return real;
}

// Whether this process was started with `argument` among its arguments.
bool started_with(const char* argument) {
  static const std::string cmdline = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  for (std::size_t at = 0; at < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', at);
    if (cmdline.compare(at, (end == std::string::npos ? cmdline.size() : end) - at, argument) == 0) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// The offset from which reads of `fd` fail, and where it stands now; false when `fd` is not the file.
bool faulty(int fd, off_t& from, off_t& at) {
  const char* file = std::getenv("ZO_READ_FAULT_FILE");
  const char* offset = std::getenv("ZO_READ_FAULT_FROM");
  if (!file || !offset) return false;
  if (const char* program = std::getenv("ZO_READ_FAULT_PROGRAM");
      program && std::strcmp(program, program_invocation_short_name) != 0)
    return false;
  struct stat target {}, open {};
  if (::stat(file, &target) != 0 || ::fstat(fd, &open) != 0) return false;
  if (!S_ISREG(open.st_mode) || target.st_dev != open.st_dev || target.st_ino != open.st_ino) return false;
  // Looked at once the file is known: the look reads a file of its own.
  if (const char* argument = std::getenv("ZO_READ_FAULT_ARGUMENT"); argument && !started_with(argument)) return false;
  from = static_cast<off_t>(std::strtoll(offset, nullptr, 10));
  at = ::lseek(fd, 0, SEEK_CUR);
  return at >= 0;
}

// Whether one more read may fail in this process: ZO_READ_FAULT_COUNT of them, or every one.
bool fails_again() {
  static std::atomic<long long> failed{0};
  const char* count = std::getenv("ZO_READ_FAULT_COUNT");
  if (!count) return true;
  return failed.fetch_add(1) < std::strtoll(count, nullptr, 10);
}

int fault_errno() {
  const char* e = std::getenv("ZO_READ_FAULT_ERRNO");
  return e ? static_cast<int>(std::strtol(e, nullptr, 10)) : EIO;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  off_t from = 0, at = 0;
  if (faulty(fd, from, at)) {
    if (at >= from && fails_again()) {
      if (fault_errno() == 0) return 0;
      errno = fault_errno();
      return -1;
    }
    if (at < from && static_cast<off_t>(n) > from - at) n = static_cast<size_t>(from - at);
  }
  return real_read()(fd, buf, n);
}
