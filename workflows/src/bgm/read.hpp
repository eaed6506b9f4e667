#pragma once
// Copying a song file the music workflows are pointed at, opened and judged as zo_basics::open_regular
// opens it, at most `max_bytes`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "zo_basics/data_path.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_workflows::bgm::detail {

// The bytes of an opened file (read from `source`) copied to `target` through the atomic writer: the
// copy appears whole or not at all. A file over `max_bytes` is source_too_large "音频文件太大"; a
// failed read is the file error of `source`, a failed write that of `target` (relative to `root`,
// a full disk with its free space).
zo_contracts::Result<void> copy_capped(const zo_basics::Fd& fd, const std::filesystem::path& source,
                                       const std::filesystem::path& target, std::uintmax_t max_bytes,
                                       const std::filesystem::path& root);

}  // namespace zo_workflows::bgm::detail
