#pragma once
// The clip trim's path without the renderer, for clips the renderer would hand on unchanged, and what
// both of the trim's paths ask of the source: that it covers the clip, and a failure that names it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zo_contracts/clip.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/progress.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/frame_pipes.hpp"
#include "zo_render/timing.hpp"

namespace zo_media {
class FfmpegBackend;
namespace render {

// The end of a decode's log kept: a line for every frame makes tens of megabytes for a long clip,
// and the last frame's line and the write errors are in the last few kilobytes.
inline constexpr std::size_t kLogTail = 64 << 10;

// The time of the last "showinfo" line of a log's kept end (`kLogTail`), none without one; the
// decoder's own frames before a range's cut (kReadFrames) are not counted.
std::optional<std::int64_t> last_frame_time(std::string_view log, const std::optional<zo_contracts::Rational>& tb);

// The latest frame kReadFrames logged in a log's kept end: how far the decode read.
std::optional<std::int64_t> read_until_time(std::string_view log, const std::optional<zo_contracts::Rational>& tb);

// Whether every output frame of the clip is a decoded frame as it is: a video without alpha at the
// output's size and rate, not rotated, not retimed (an HDR source is tone-mapped on both paths alike).
bool draws_as_is(const zo_contracts::MediaAsset& asset, const zo_contracts::Clip& clip,
                 const zo_contracts::RenderProfile& profile);

// The clip trimmed and encoded by one ffmpeg process into `job.output`, with the frames, times and
// sound of the rendered path, and its check of a cut-off source. False when ffmpeg failed or found
// no frame: nothing is written, and the rendered path is to run and name the failure. `progress`
// hears the share of the clip written, from ffmpeg's own report. The source goes through
// `leading`, the trim's one reading of its leading filters (deinterlacer, colour chain).
zo_contracts::Result<bool> trim_as_is(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                      const zo_contracts::Clip& clip, const EncodeJob& job, std::int64_t frames,
                                      const zo_render::timing::SourceGrid& grid, const LeadingFilters& leading,
                                      const zo_contracts::ProgressSink& progress);

// Once the decoder has ended on the frame at `last_us`: the failure of a clip that a cut-off
// source cannot cover.
// `read_until_us` is the latest frame the decoder gave before the range's cut (kReadFrames).
zo_contracts::Result<void> check_covered(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                         const zo_contracts::Clip& clip, std::int64_t last_us,
                                         std::optional<std::int64_t> read_until_us);

// check_covered for the source range from `in_us` to `out_us` that `what` reads ("clip c1", the
// times of a sample set), named by it in the failure.
zo_contracts::Result<void> check_reaches(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                         std::int64_t in_us, std::int64_t out_us, std::string_view what,
                                         std::int64_t last_us, std::optional<std::int64_t> read_until_us);

// Until when the last frame of a decode of the range from `in_us` to `out_us`, at `last_us`, is on
// screen (last_frame_end_us of decoded_stream_end_us); a decode that stopped short fails named by
// `what` and the source.
zo_contracts::Result<std::int64_t> decoded_until_us(const FfmpegBackend& backend,
                                                    const zo_contracts::MediaAsset& asset, std::int64_t in_us,
                                                    std::int64_t out_us, std::string_view what, std::int64_t last_us,
                                                    std::optional<std::int64_t> read_until_us);

// A failure to read or draw the source's picture, with the asset and its file named before the
// details; a stop passes as it is.
zo_contracts::Result<void> naming_source(const zo_contracts::MediaAsset& asset, zo_contracts::Result<void> r);
// How such a failure names the source: "asset {id} ({path})".
std::string source_named(const zo_contracts::MediaAsset& asset);

}  // namespace render
}  // namespace zo_media
