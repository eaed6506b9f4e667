#pragma once
// The render module's clip trim: one timeline clip rendered through the frame renderer kept in the
// backend's renderer slot into an H.264/AAC file.

#include <filesystem>

#include "zo_contracts/clip.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_media {
class FfmpegBackend;
namespace render {

zo_contracts::Result<void> trim(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                const zo_contracts::Clip& clip, const zo_contracts::RenderProfile& profile,
                                const std::filesystem::path& output);

}  // namespace render
}  // namespace zo_media
