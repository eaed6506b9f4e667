#pragma once
// Test support: a file size limit on this process for one scope, inherited by the children it
// starts, with SIGXFSZ ignored here as the server ignores it, so that a write of this process past
// the limit fails with EFBIG instead of killing it. The children get SIGXFSZ's default back, as
// the server's do: one that writes past the limit ends by the signal. Both are restored at the
// end. While the limit holds, the test itself must not write a file past it.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace zo_test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit_), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action_), 0);
    rlimit limit = old_limit_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit_), 0);
    EXPECT_EQ(::sigaction(SIGXFSZ, &old_action_, nullptr), 0);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_limit_{};
  struct sigaction old_action_ {};
};

// Standard error sent to `file`, which is first filled with `bytes` bytes, for one scope: under a
// file size limit of that many bytes every line written to standard error then fails, as it does
// when it is redirected to a file on a full disk.
class StderrIntoFullFile {
 public:
  StderrIntoFullFile(const std::filesystem::path& file, std::uint64_t bytes) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const std::string fill(static_cast<std::size_t>(bytes), 'x');
    EXPECT_EQ(::write(fd, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
    EXPECT_GE(::dup2(fd, STDERR_FILENO), 0);
    ::close(fd);
  }
  ~StderrIntoFullFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrIntoFullFile(const StderrIntoFullFile&) = delete;
  StderrIntoFullFile& operator=(const StderrIntoFullFile&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace zo_test
