#pragma once
// The listening socket of `zo-studio`, the ready file that names its port, and the process limits
// and error texts of start-up.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "zo_contracts/tool_error.hpp"
#include "zo_studio/address.hpp"

namespace zo_studio {

struct Listener {
  int fd = -1;  // listening, close-on-exec
  SocketAddress bound;
};

// Binds and listens on `addr` (port 0: any free port). With `port_fallback`, and only when the
// address is in use, the next 20 ports (capped at 65535) are tried in turn, then any free port.
std::expected<Listener, std::error_code> bind_listener(const SocketAddress& addr, bool port_fallback);

// Writes {"pid":…,"port":…} over `path` atomically (zo_basics::write_atomic); io_error naming the
// file on a failure.
zo_contracts::Result<void> write_ready_file(const std::filesystem::path& path, std::uint16_t port);

// Raises the soft limit of open descriptors to the hard one; returns the soft limit in force
// afterwards (the old one when raising failed, which is reported on stderr).
std::uint64_t raise_descriptor_limit();

// An operating-system error as start-up reports it: "os error 98 (address in use): Address already in use".
std::string os_error_text(const std::error_code& ec);

}  // namespace zo_studio
