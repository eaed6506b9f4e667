#pragma once
// Test support: loopback ports that hold whatever else the machine is doing. Outgoing connections
// take their local ports from the system's ephemeral range, and each one a client closes first sits
// there in TIME_WAIT for a minute; a load test leaves thousands, which no bind can pass (with or
// without SO_REUSEADDR). Ports a test must own are therefore taken below or above that range.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zo_test {

// The range the system hands out for outgoing connections and port 0 (first, last).
inline std::pair<unsigned, unsigned> ephemeral_ports() {
  unsigned first = 32768, last = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned a = 0, b = 0;
  if (in >> a >> b && a > 0 && a <= b) first = a, last = b;
  return {first, last};
}

// A loopback TCP socket bound to a port: listening (the port is taken, as another server takes it)
// or only bound (a connection to it is refused, and nothing else can listen there meanwhile).
struct HeldPort {
  int fd = -1;
  std::uint16_t port = 0;
  explicit HeldPort(std::uint16_t p = 0, bool listening = true) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    // Past a listener of an earlier test whose accepted connections sit in TIME_WAIT on the port.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && ::listen(fd, 16) != 0)) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return fd >= 0; }
};

// `count` consecutive loopback ports, all listened on, outside the ephemeral range (below it when
// there is room, else above it); empty when no run could be held.
inline std::vector<std::unique_ptr<HeldPort>> hold_port_run(unsigned count) {
  const auto [first, last] = ephemeral_ports();
  std::vector<std::pair<unsigned, unsigned>> spans;  // where a run may start, inclusive
  if (first > 1024 + count) spans.push_back({1024, first - count});
  if (last + count < 65535) spans.push_back({last + 1, 65535 - count});
  if (spans.empty()) return {};
  std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto [lo, hi] = spans[pick() % spans.size()];
    const unsigned base = std::uniform_int_distribution<unsigned>(lo, hi)(pick);
    std::vector<std::unique_ptr<HeldPort>> held;
    bool all = true;
    for (unsigned i = 0; i < count && all; ++i) {
      held.push_back(std::make_unique<HeldPort>(static_cast<std::uint16_t>(base + i)));
      all = held.back()->ok();
    }
    if (all) return held;
  }
  return {};
}

// A port that refuses every connection while this lives: bound, never listened on.
struct RefusingPort : HeldPort {
  RefusingPort() : HeldPort(0, false) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Loopback connections that this process closed first, left in TIME_WAIT on ephemeral ports for
// the system's minute, as a load test leaves them. `made` says how many.
struct TimeWaitConnections {
  unsigned made = 0;
  explicit TimeWaitConnections(unsigned count) {
    HeldPort server;
    if (!server.ok()) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (unsigned i = 0; i < count; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c < 0) break;
      if (::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(c);
        break;
      }
      const int a = ::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(c);  // the side that closes first keeps the TIME_WAIT
      if (a >= 0) ::close(a);
      ++made;
    }
  }
};

}  // namespace zo_test
