#pragma once
// Where an input seek for a picture goes: the lead before a time that decoding starts from, and the
// search back through a container without an index until the seek reaches the frame at the time.

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/leading_filters.hpp"

namespace zo_media {

class FfmpegBackend;

namespace render {

// Where a clip's picture is decoded from: two of the source's frames before the in-point (a tenth of
// a second at an unknown rate), so that the first output frame shows the frame at or before the
// in-point.
std::int64_t decode_from_us(const zo_contracts::MediaInfo& info, std::int64_t in_us);

// Where the input seek for a clip's picture from `in_us` on goes, before a container without an
// index takes it further back: where the picture is decoded from (decode_from_us), or earlier where
// the deinterlacer's lead before the in-point reaches further. One lead serves, the larger of the
// two; the deinterlacer's is not added to the decoder's.
std::int64_t clip_seek_time(const zo_contracts::MediaInfo& info, const LeadingFilters& leading, std::int64_t in_us);

}  // namespace render

namespace detail {

// Whether ffprobe names the file's container MPEG-TS (188- or 192-byte packets), MPEG-PS or FLV:
// containers without an index, in which ffmpeg's input seek can land on the first key frame after
// the target (in FLV, at and past its last packet, on that packet, no key frame). Read with
// file_reading; a file ffprobe refuses counts as indexed, a reading that fails otherwise is the
// error.
zo_contracts::Result<bool> without_index(const FfmpegBackend& backend, const std::filesystem::path& file);

// Where an input seek (with "-copyts") goes so that decoding reaches the frame at `time_us` on the
// source axis: the time itself in a container with an index; in one without, ever further before it
// until the first key frame decoded after the seek stands at or before the time. 0: no seek at all
// (a time before 1 µs, a still, or no key frame found before the time).
zo_contracts::Result<std::int64_t> seek_for(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                            std::int64_t time_us);

// The times of the picture's key frames, on the source axis, ascending, that a listing of its packets
// (demuxed, not decoded) finds within the ascending spans `within` (from, to on the source axis; in
// an indexed file each listed from the key frame at or before its start; close spans as one), in
// one ffprobe (one per thousand spans). None when ffprobe refuses the listing; a listing that fails
// otherwise (side_reading) is the error.
zo_contracts::Result<std::optional<std::vector<std::int64_t>>> key_frames_within(
    const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& within);

}  // namespace detail
}  // namespace zo_media
