/*
 * Opens the server's listening TCP socket and handles the process-level details around it. Binding
 * tries the requested port first and, if allowed, moves on to nearby ports and then to one the
 * system picks, so the port in the returned Listener can differ from the one asked for. That
 * actual port is what a ready file should carry. The remaining functions raise the open-file limit
 * and turn system errors into text.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "zo_studio/listener.hpp"

#include "zo_basics/atomic_write.hpp"

namespace zo_studio {

namespace {

// Reads errno, so it has to run straight after the failing call, before another call such as close
// can overwrite it.
std::error_code last_error() { return {errno, std::system_category()}; }

// Makes a single attempt on `port`, which overrides `addr.port`. On success the open descriptor
// passes to the caller in `Listener::fd`; failures after the socket exists close it first.
std::expected<Listener, std::error_code> bind_once(const SocketAddress& addr, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, addr.ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, addr.ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  int fd = ::socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1024) != 0) {
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  // The bound address as the system reports it: the real port when 0 was asked for.
  sockaddr_storage got{};
  socklen_t got_len = sizeof got;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len) != 0) {
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  Listener l;
  l.fd = fd;
  l.bound = addr;
  l.bound.port = addr.v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  return l;
}

}  // namespace

std::expected<Listener, std::error_code> bind_listener(const SocketAddress& addr, bool port_fallback) {
  auto first = bind_once(addr, addr.port);
  // Only a port already in use leads to the fallback; other errors, such as a denied permission,
  // are returned as they are.
  if (first || !port_fallback || first.error() != std::errc::address_in_use) return first;
  unsigned p = addr.port;
  // Port 8080 gives 8081 to 8100, while 65530 gives 65531 to 65535 because both ends are capped.
  // The unsigned counter can pass 65535 and end the loop, where a 16-bit one would wrap to 0.
  unsigned from = std::min(p + 1, 65535u), to = std::min(p + 20, 65535u);
  for (unsigned port = from; port <= to; ++port) {
    if (auto l = bind_once(addr, static_cast<std::uint16_t>(port))) return l;
  }
  // Port 0 lets the system choose a free port, which bind_once reads back into `bound.port`.
  return bind_once(addr, 0);
}

zo_contracts::Result<void> write_ready_file(const std::filesystem::path& path, std::uint16_t port) {
  std::string text = fmt::format("{{\"pid\":{},\"port\":{}}}", static_cast<unsigned>(::getpid()), port);
  // Read by whoever started this process, while it runs: it need not outlive a power cut.
  return zo_basics::write_atomic(path, text, zo_basics::Sync::none);
}

// Raises the soft limit to the hard limit, which needs no privilege, and returns the soft limit
// now in force. If the limit cannot be read, 1024 is returned as an assumed value.
std::uint64_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
    std::fprintf(stderr, "cannot raise the open-file limit from %llu to %llu: %s\n",
                 static_cast<unsigned long long>(lim.rlim_cur), static_cast<unsigned long long>(lim.rlim_max),
                 std::strerror(errno));
  }
  return lim.rlim_cur;
}

// Takes the value as an errno number: on Linux EADDRINUSE gives "os error 98 (address in use):
// Address already in use".
std::string os_error_text(const std::error_code& ec) {
  std::string_view kind = "other error";
  switch (ec.value()) {
    case EADDRINUSE: kind = "address in use"; break;
    case EADDRNOTAVAIL: kind = "address not available"; break;
    case EACCES:
    case EPERM: kind = "permission denied"; break;
    case ENOENT: kind = "entity not found"; break;
    case EEXIST: kind = "entity already exists"; break;
    case ENOSPC: kind = "no storage space"; break;
    case EROFS: kind = "read-only filesystem or storage medium"; break;
    case EISDIR: kind = "is a directory"; break;
    case ENOTDIR: kind = "not a directory"; break;
    case EINVAL: kind = "invalid input parameter"; break;
    default: break;
  }
  return fmt::format("os error {} ({}): {}", ec.value(), kind, ec.message());
}

}  // namespace zo_studio
