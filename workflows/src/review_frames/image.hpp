#pragma once
// Frame files of the review read back as 8-bit RGB: JPEG or PNG, told apart by their first bytes.

#include <filesystem>

#include "zo_media/image_codec.hpp"

namespace zo_workflows::review_frames {

// Largest frame read here, in pixels on a side: frames are grabbed at most 320 wide, so only a
// foreign file comes near it.
inline constexpr std::uint32_t kMaxFrameSide = 8192;

// The decoded picture, or the decoder's (or the file's) error text.
zo_media::CodecResult<zo_media::Pixels> read_rgb(const std::filesystem::path& path);

}  // namespace zo_workflows::review_frames
