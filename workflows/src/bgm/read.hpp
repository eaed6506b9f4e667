#pragma once
// Reading a file the music workflows are pointed at: only a regular file on a real file system
// (links followed; kernel state, a device, FIFO or folder is refused without blocking on it), judged
// by the descriptor that is read, at most `max_bytes`, read whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "zo_basics/data_path.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_workflows::bgm::detail {

// Why the bytes cannot be had: too large, or another reason as text.
struct CappedProblem {
  bool too_large = false;
  std::string text;
  std::error_code error;  // the system's error, when there is one
};

// The reason text of a refused file ("不是普通文件", or why it cannot be opened).
std::string refusal_text(const zo_basics::FileRefusal& refusal);

// The bytes of an opened file, or the reason they cannot be had as text.
std::expected<std::string, std::string> read_capped(const zo_basics::Fd& fd, std::uintmax_t max_bytes);

// The bytes of the file at `path`, opened once and judged by that descriptor (open_regular).
std::expected<std::string, std::string> read_capped(const std::filesystem::path& path, std::uintmax_t max_bytes);

// The bytes of an opened file (read from `source`) copied to `target` through the atomic writer: the
// copy appears whole or not at all. A file over `max_bytes` is source_too_large "音频文件太大"; a
// failed read is the file error of `source`, a failed write that of `target` (relative to `root`,
// a full disk with its free space).
zo_contracts::Result<void> copy_capped(const zo_basics::Fd& fd, const std::filesystem::path& source,
                                       const std::filesystem::path& target, std::uintmax_t max_bytes,
                                       const std::filesystem::path& root);

}  // namespace zo_workflows::bgm::detail
