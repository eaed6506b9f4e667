#pragma once
// Test support: an address-space limit (RLIMIT_AS, what `ulimit -v` sets) that a process meets for
// sure: what it maps now plus a margin. Every thread's stack is mapped whole when the thread
// starts, so with a margin below one stack no thread can start any more, and an allocation larger
// than the margin fails, whatever the machine. The hard limit is kept, so the soft one can be
// raised again.
//
// Under AddressSanitizer no such limit can work (its shadow memory reserves terabytes of address
// space): tests that need one skip there, saying so.

#include <pthread.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "zo_test/sanitizers.hpp"

namespace zo_test {

inline constexpr bool kAddressSpaceLimits = !kAddressSanitizer;
inline constexpr const char* kNoAddressSpaceLimits =
    "AddressSanitizer reserves terabytes of address space: no address-space limit can hold under it";

// The address space process `pid` maps now (VmSize), in bytes; 0 when it cannot be read.
inline std::uint64_t mapped_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// The stack a new thread of this process maps (glibc's default, from the stack limit it started
// with), which the children it starts share.
inline std::uint64_t thread_stack_bytes() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (::pthread_getattr_default_np(&attr) != 0) return 0;
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
}

// Sets the soft address-space limit of `pid` to what it maps now plus `margin`; the limit set, or
// none when it could not be.
inline std::optional<std::uint64_t> limit_address_space(pid_t pid, std::uint64_t margin) {
  const std::uint64_t now = mapped_bytes(pid);
  if (now == 0) return std::nullopt;
  rlimit old{};
  if (::prlimit(pid, RLIMIT_AS, nullptr, &old) != 0) return std::nullopt;
  rlimit lim = old;
  lim.rlim_cur = static_cast<rlim_t>(now + margin);
  if (old.rlim_max != RLIM_INFINITY && lim.rlim_cur > old.rlim_max) return std::nullopt;
  if (::prlimit(pid, RLIMIT_AS, &lim, nullptr) != 0) return std::nullopt;
  return now + margin;
}

}  // namespace zo_test
