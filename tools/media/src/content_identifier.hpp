#pragma once
// The content identifier a phone gives both halves of a Live Photo: the still states it in the
// Apple maker note of its EXIF, the video in its QuickTime metadata (read by the probe).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "zo_contracts/tool_error.hpp"

namespace zo_media::detail {

// The identifier an EXIF TIFF block states (EXIF's directory, its Apple maker note, tag 0x0011);
// none when it states none.
std::optional<std::string> exif_content_identifier(std::span<const std::uint8_t> tiff);

// The identifier a still states: a JPEG's APP1 EXIF, a HEIF file's Exif item. None for a still
// that states none, another format, or a file its reader refuses; an open or a read of the file
// that failed is the error.
zo_contracts::Result<std::optional<std::string>> still_content_identifier(const std::filesystem::path& still);

}  // namespace zo_media::detail
