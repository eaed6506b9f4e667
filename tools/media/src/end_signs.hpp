#pragma once
// What a file's own format says of its end (zo_media::end_sign): each format's sign, read through
// the readers' home (byte_reading.hpp).

#include <filesystem>

#include "zo_contracts/tool_error.hpp"
#include "zo_media/probe.hpp"

namespace zo_media::detail {

// See zo_media::end_sign and zo_media::lacks_its_end.
zo_contracts::Result<EndSign> end_sign(const std::filesystem::path& file, bool still = false);
zo_contracts::Result<bool> lacks_its_end(const std::filesystem::path& file, bool still = false);

}  // namespace zo_media::detail
