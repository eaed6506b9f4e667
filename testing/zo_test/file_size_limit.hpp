#pragma once
// Test support: a file size limit on this process for one scope, inherited by the children it
// starts, with SIGXFSZ ignored (which the children inherit through exec too), so that a write past
// the limit fails with EFBIG instead of killing the writer. Both are restored at the end. While the
// limit holds, the test itself must not write a file past it.

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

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

}  // namespace zo_test
