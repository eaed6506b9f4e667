#pragma once
// A process left without descriptors for a scope, and whether one of its threads sits in a wait:
// for the tests of what a shortage of descriptors fails and what it only delays.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include <gtest/gtest.h>

namespace zo_test {

// Every descriptor of this process taken: the soft limit lowered to the lowest free number, until
// release (and however the test ends).
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ::close(lowest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~NoDescriptorsLeft() { release(); }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;
  void release() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Whether the thread whose /proc/…/task/<tid>/syscall is open as `file` sits in a sleep (a wait for
// descriptors), read without a new descriptor.
inline bool sleeping(int file) {
  char text[64];
  const ssize_t n = ::pread(file, text, sizeof text - 1, 0);
  if (n <= 0) return false;
  text[n] = '\0';
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;  // "running"
  const long call = std::strtol(text, nullptr, 10);
#ifdef SYS_nanosleep
  if (call == SYS_nanosleep) return true;
#endif
  return call == SYS_clock_nanosleep;
}

}  // namespace zo_test
