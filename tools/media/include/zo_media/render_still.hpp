#pragma once
// A JPEG still decoded in this process for the clip renderer, instead of by a decoder child.

#include <optional>

#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/frame_pipes.hpp"

namespace zo_media::render {

// The one frame of a JPEG still decoded in this process for drawing at `size` (upright, RGBA,
// opaque): at the smallest of the codec's scales (eighths of its size) that is at least `size` on
// both sides, so at the size of its info when `size` is that; none where that scale exceeds the
// renderer's largest side, for any other asset, a picture whose size or turn is not the one of its
// info, or one that cannot be read here (the decoder then takes it and names any failure). A JPEG
// whose data is cut short is refused here, whichever decodes it.
zo_contracts::Result<std::optional<Frame>> decoded_still(const zo_contracts::MediaAsset& asset, FrameSize size);

}  // namespace zo_media::render
