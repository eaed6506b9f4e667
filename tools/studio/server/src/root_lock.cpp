#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "zo_studio/startup.hpp"

namespace zo_studio {

namespace {

// The pid text the holder wrote, "unknown" when there is none to read yet.
std::string holder_pid(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "unknown";
  return text;
}

}  // namespace

std::expected<void, std::string> lock_data_root(const std::filesystem::path& root) {
  std::filesystem::path file = root / kRootLockName;
  // Close-on-exec: a child must never keep the lock alive after this process.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("cannot open the lock file {}: {}", file.string(), std::strerror(errno)));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    std::string message =
        e == EWOULDBLOCK
            ? fmt::format("the data root {} is in use by another zo-studio (pid {})", root.string(), holder_pid(fd))
            : fmt::format("cannot lock the data root {}: {}", root.string(), std::strerror(e));
    ::close(fd);
    return std::unexpected(std::move(message));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    std::string message = fmt::format("cannot write the lock file {}: {}", file.string(), std::strerror(errno));
    ::close(fd);
    return std::unexpected(std::move(message));
  }
  // The descriptor stays open, and the lock held, until the process ends.
  return {};
}

}  // namespace zo_studio
