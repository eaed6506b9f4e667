#pragma once
// Test support: whether this process holds a file open.

#include <filesystem>
#include <string>
#include <system_error>

namespace zo_test {

// Whether a descriptor of this process is open on the file at `p` (or on what was there and has
// been removed since).
inline bool open_in_process(const std::filesystem::path& p) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && (target == p.string() || target == p.string() + " (deleted)")) return true;
  }
  return false;
}

}  // namespace zo_test
