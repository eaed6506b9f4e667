#pragma once
// A change made by another process: a forked child overwrites the start of a file in place and
// puts its access and modification times back, so only its bytes and change time tell.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

namespace zo_test {

// Whether the child made the change and ended well.
inline bool write_in_place_from_child(const std::filesystem::path& path, std::string_view bytes) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls in the child.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    const bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                    ::futimens(fd, times) == 0 && ::close(fd) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  return done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zo_test
