#pragma once
// A copy that set its file's full size first and fills it in order (some copy tools, a download
// that reserves its space) holds zeros past what it has written so far.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "zo_contracts/tool_error.hpp"

namespace zo_media::detail {

// Where the zeros that end the file begin: the byte after its last one that is not zero, found by
// halving between a block of 4 KiB that holds data and one of zeros (what a copy filled is data,
// what it has not is zeros). None when the file's last block is not all zeros, or the file is not
// there; an open or a read that failed is the error.
zo_contracts::Result<std::optional<std::uint64_t>> zeros_from(const std::filesystem::path& file);

}  // namespace zo_media::detail
