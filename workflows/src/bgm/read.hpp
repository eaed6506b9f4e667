#pragma once
// Reading a file the music workflows are pointed at: only a regular file on a real file system
// (links followed; kernel state, a device, FIFO or folder is refused without blocking on it), judged
// by the descriptor that is read, at most `max_bytes`, read whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "zo_basics/data_path.hpp"

namespace zo_workflows::bgm::detail {

// Why the bytes cannot be had: too large, or another reason as text.
struct CappedProblem {
  bool too_large = false;
  std::string text;
};

// The reason text of a refused file ("不是普通文件", or why it cannot be opened).
std::string refusal_text(const zo_basics::FileRefusal& refusal);

// The bytes of an opened file, or the reason they cannot be had as text.
std::expected<std::string, std::string> read_capped(const zo_basics::Fd& fd, std::uintmax_t max_bytes);

// The bytes of the file at `path`, opened once and judged by that descriptor (open_regular).
std::expected<std::string, std::string> read_capped(const std::filesystem::path& path, std::uintmax_t max_bytes);

// The bytes of an opened file copied to `target` (created or truncated; removed again on a failure).
std::expected<void, CappedProblem> copy_capped(const zo_basics::Fd& fd, const std::filesystem::path& target,
                                               std::uintmax_t max_bytes);

}  // namespace zo_workflows::bgm::detail
