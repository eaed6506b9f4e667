#pragma once
// The ffmpeg arguments that pick a source's picture stream and run a filter on it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/tool_error.hpp"

namespace zo_media {
class FfmpegBackend;
}

namespace zo_media::detail {

// "-map" "0:v:0" "-vf" filter; for a still whose file has a tile grid (where this ffprobe lists
// stream groups), "-filter_complex" "[0:g:index]filter[picture]" "-map" "[picture]" on the chosen
// group. A failed probe of the still is the result.
zo_contracts::Result<std::vector<std::string>> picture_filter_args(const FfmpegBackend& backend,
                                                                   const std::filesystem::path& source, bool still,
                                                                   std::string_view filter);

}  // namespace zo_media::detail
