#pragma once
// Atomic file replacement: readers see the whole old file or the whole new one, never a part.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zo_contracts/tool_error.hpp"

namespace zo_basics {

// How the new bytes are forced to stable storage before the rename: `data` flushes the file's data
// (fdatasync; run records), `full` flushes data and metadata (fsync; project files).
enum class Sync { data, full };

// Writes `bytes` to a new sibling "." + new_id() + ".tmp" of `target` (created exclusively, mode
// 0666 before the umask), flushes it as `sync` says and renames it over `target`. The parent folder
// must exist. Any failure is io_error, after the temporary file has been removed (that removal's
// own outcome is ignored); `target` is then untouched. The error's details name the file as
// file_error_details says, relative to `root` when one is given.
zo_contracts::Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, Sync sync,
                                        const std::filesystem::path& root = {});

// The bytes free to an unprivileged writer on the file system of `folder`; none when it cannot be read.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder);

// The details of a file error: "{file}: {the system's text}", the file relative to `root` (with "/"
// separators) when it lies under it, else as given. A full disk adds "; {n} bytes free" of the
// file's folder.
std::string file_error_details(const std::filesystem::path& file, const std::error_code& ec,
                               const std::filesystem::path& root = {});
// io_error "文件读取或写入失败" with file_error_details.
zo_contracts::ToolError file_io_error(const std::filesystem::path& file, const std::error_code& ec,
                                      const std::filesystem::path& root = {});

// Whether `name` is one write_atomic gives its temporary siblings: "." + a new_id() (36 lower-case
// hexadecimal characters in 8-4-4-4-12 groups) + ".tmp", nothing before or after.
bool is_atomic_temporary(std::string_view name);

// Writes all of `bytes` to the descriptor, retrying short writes and interruptions; false (errno
// set) on a failure.
bool write_all(int fd, std::string_view bytes);

// The whole file as bytes; io_error on any failure.
zo_contracts::Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace zo_basics
