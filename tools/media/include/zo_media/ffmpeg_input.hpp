#pragma once
// How an input file is named to ffmpeg and ffprobe; shared with the analyses that run ffmpeg
// pipes of their own.

#include <filesystem>
#include <string>

#include "zo_basics/process.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_media::detail {

// A path as ffmpeg and ffprobe are given it: absolute and prefixed "file:", so that it can never be
// read as an option, another protocol or a URL.
zo_contracts::Result<std::string> ff_path(const std::filesystem::path& p);

// "-protocol_whitelist" "file,pipe" "-i" and the file: path of the input.
zo_contracts::Result<void> add_input(zo_basics::Command& cmd, const std::filesystem::path& p);

}  // namespace zo_media::detail
