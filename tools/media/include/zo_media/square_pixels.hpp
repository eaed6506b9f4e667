#pragma once
// The display shape of a picture: the scale that shows a video of non-square pixels at its display
// size (zo_contracts::display_size) in square pixels.

#include <string>
#include <string_view>

#include "zo_contracts/media_info.hpp"

namespace zo_media {

// The scale that shows a video of non-square pixels at its display size in square pixels, with a
// comma after it; empty for square pixels.
std::string square_pixels(const zo_contracts::MediaInfo& info);
// The same for frames whose sample aspect ratio is read from the frames themselves (a source
// without its info): a frame of square or unknown pixels keeps its size.
inline constexpr std::string_view kSquarePixelsOfFrames = "scale=w=round(iw*sar):h=ih,setsar=1,";

}  // namespace zo_media
