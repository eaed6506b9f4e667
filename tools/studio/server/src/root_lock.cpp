#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "zo_basics/data_path.hpp"
#include "zo_basics/digest.hpp"
#include "zo_studio/root_lock.hpp"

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

// The root's claim that does not lie on the root's drive: an abstract socket (no file, gone with
// the process) named by the root's canonical path. A drive that went away takes the lock file
// with it and leaves an empty folder of the root's name; a second server on that folder still
// finds the first one here. Listening, so that the second one learns the holder's process id.
std::expected<void, std::string> claim_root_name(const std::filesystem::path& root) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "zo-studio-root/" + zo_basics::sha256_hex(root.lexically_normal().native());
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("cannot claim the data root {}: {}", root.string(), std::strerror(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && ::listen(fd, 1) == 0)
    return {};  // kept open, and the name claimed, until the process ends
  const int e = errno;
  ::close(fd);
  if (e != EADDRINUSE)
    return std::unexpected(fmt::format("cannot claim the data root {}: {}", root.string(), std::strerror(e)));
  std::string pid = "unknown";
  int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer >= 0) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::connect(peer, reinterpret_cast<const sockaddr*>(&addr), len) == 0 &&
        ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.pid > 0)
      pid = std::to_string(cred.pid);
    ::close(peer);
  }
  return std::unexpected(
      fmt::format("the data root {} is in use by another zo-studio (pid {})", root.string(), pid));
}

}  // namespace

std::expected<void, std::string> lock_data_root(const std::filesystem::path& root) {
  // The name first: a server that finds the root taken there makes nothing in it, not even the lock file.
  if (auto claimed = claim_root_name(root); !claimed) return claimed;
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
  // The descriptor stays open, and the lock held, until the process ends; the root is known by
  // it and by its own identity from now on.
  zo_basics::pin_data_root(root, kRootLockName, fd);
  return {};
}

}  // namespace zo_studio
