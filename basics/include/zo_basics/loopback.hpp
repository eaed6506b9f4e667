#pragma once
// The loopback rule of service addresses: plain http is allowed only to this machine.

#include <charconv>
#include <string_view>

namespace zo_basics {

// Whether a URL's host names this machine: "localhost", "[::1]" (or "::1"), or 127.0.0.0/8 in
// dotted form. Compared as given: callers pass the host in lower case.
inline bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    int n = -1;
    auto r = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || r.ec != std::errc() || r.ptr != part.data() + part.size() || n < 0 || n > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

}  // namespace zo_basics
