#pragma once
// Socket addresses as the command line gives them and the banner shows them: an IP literal and a
// port, IPv6 in square brackets ("127.0.0.1:4317", "[::1]:4317").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zo_studio {

struct SocketAddress {
  std::string ip;  // canonical text of the address, without brackets ("127.0.0.1", "::1")
  std::uint16_t port = 0;
  bool v6 = false;

  // "ip:port", or "[ip]:port" for IPv6.
  std::string to_string() const;
  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;
  // 0.0.0.0 or ::.
  bool is_unspecified() const;
  // Parses "a.b.c.d:port" or "[v6]:port" (host names are refused); absent when malformed.
  static std::optional<SocketAddress> parse(std::string_view text);
  // The canonical text of an IP literal (IPv4 dotted or IPv6 compressed); absent when not one.
  static std::optional<std::string> canonical_ip(std::string_view text, bool* v6 = nullptr);
};

}  // namespace zo_studio
