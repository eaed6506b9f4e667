#pragma once
// Reading a file the music workflows are pointed at: only a regular file (links followed; a
// device, FIFO or folder is refused without blocking on it), at most `max_bytes`, read whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace zo_workflows::bgm::detail {

// The bytes, or the reason they cannot be had as text.
std::expected<std::string, std::string> read_capped(const std::filesystem::path& path, std::uintmax_t max_bytes);

}  // namespace zo_workflows::bgm::detail
