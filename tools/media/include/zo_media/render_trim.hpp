#pragma once
// The render module's clip trim: one timeline clip rendered through the frame renderer kept in the
// backend's renderer slot into an H.264/AAC file.

#include <filesystem>
#include <string>

#include "zo_contracts/clip.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/progress.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_media {
class FfmpegBackend;
namespace render {

// The "atempo" steps that play sound at `speed` times its rate, each step within 0.5 to 2, ending in
// a comma; empty for a speed that is not a finite positive number or lies within 1e-6 of 1.
std::string atempo_chain(double speed);

// Decodes the clip's source range, composes every output frame (the latest decoded frame less than
// half an output frame after it, zo_render::timing::stands_by) with the backend's renderer, kept
// while the output size stays, and
// encodes the frames with the clip's sound (retimed, or silence). The file takes its name only when
// complete. A stop seen before any frame ends it with cancelled, killing both children. `progress`
// hears the share of the clip's frames rendered after each frame.
zo_contracts::Result<void> trim(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                const zo_contracts::Clip& clip, const zo_contracts::RenderProfile& profile,
                                const std::filesystem::path& output, const zo_contracts::ProgressSink& progress = {});

}  // namespace render
}  // namespace zo_media
