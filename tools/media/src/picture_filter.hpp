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

// A video: "-map" "0:v:0" "-vf" filter. A still: "-filter_complex" "[stream]filter[picture]"
// "-map" "[picture]", the stream being the file's chosen stream group where this ffprobe lists
// groups and the file has one, else "0:v:0". A failed probe of the still is the result.
zo_contracts::Result<std::vector<std::string>> picture_filter_args(const FfmpegBackend& backend,
                                                                   const std::filesystem::path& source, bool still,
                                                                   std::string_view filter);

}  // namespace zo_media::detail
