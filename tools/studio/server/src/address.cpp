/*
 * Converts between "ip:port" text and a SocketAddress, and classifies the address. Parsing passes
 * the host through canonical_ip, so the loopback and unspecified tests can compare plain strings:
 * "0:0:0:0:0:0:0:1" is stored as "::1".
 */
#include "zo_studio/address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace zo_studio {

std::string SocketAddress::to_string() const {
  std::string p = std::to_string(port);
  return v6 ? "[" + ip + "]:" + p : ip + ":" + p;
}

bool SocketAddress::is_loopback() const {
  if (v6) return ip == "::1";
  return ip.starts_with("127.");
}

bool SocketAddress::is_unspecified() const { return v6 ? ip == "::" : ip == "0.0.0.0"; }

std::optional<std::string> SocketAddress::canonical_ip(std::string_view text, bool* v6) {
  // inet_pton needs a terminated string, which a string_view does not promise. When neither family
  // matches, `*v6` is left untouched.
  std::string s(text);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    if (v6) *v6 = false;
    return std::string(buf);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    if (v6) *v6 = true;
    return std::string(buf);
  }
  return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host, port;
  bool bracketed = false;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    bracketed = true;
  } else {
    // The last colon, so "::1:80" splits into "::1" and "80" and is then refused below for its
    // missing brackets.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  // Takes no sign or space; the end check refuses trailing characters, as in "80a".
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  SocketAddress out;
  auto ip = canonical_ip(host, &out.v6);
  // Host names such as "localhost" fail here, as does a bracketed IPv4 address.
  if (!ip || out.v6 != bracketed) return std::nullopt;
  out.ip = std::move(*ip);
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

}  // namespace zo_studio
