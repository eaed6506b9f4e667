#pragma once
// The filters that go first in the chain of every picture decoded from a video: the deinterlacer, by
// zo_media/interlace.hpp's decision, composed with the colour chain (the tone map or the conversion
// of wide primaries, which the colour files own).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_media {

class FfmpegBackend;

// The filters that go first in the chain of every picture decoded from a video, before any trim,
// select or scale: the deinterlacing, so that it sees every field and the frames on both sides of a
// cut, and the colour chain, so that every step after it sees SDR BT.709.
struct LeadingFilters {
  // For a video stream that ffprobe names interlaced: a field-aware deinterlacer that gives one
  // frame per frame (frames marked progressive pass as they are) and leaves every frame's time and
  // the time base as they were, with a comma after it. Then the stream's colour chain: the tone map
  // of an HLG or PQ stream to SDR BT.709, or the conversion of an SDR one in wide primaries to
  // BT.709's, with a comma after it. Empty for a progressive BT.709 or BT.601 SDR stream (or one
  // that states no primaries) and a still.
  std::string filter;
  // How far before a time an input seek goes so that the deinterlacer also gets the frames before
  // it (0 without a deinterlacer).
  std::int64_t lead_us = 0;

  // The time to seek to for a picture from `time_us` on: that far before it, not before 0.
  std::int64_t seek_time(std::int64_t time_us) const;
};

// The deinterlacer and the colour chain of a video. The stream is read once per file (its path,
// size and change time) and program. A file that ffprobe refuses is taken as progressive SDR and not
// remembered: the decoding run after it names the fault. A reading that fails otherwise (a stop, a shortage, its time
// limit: side_reading) is the error, nothing of it remembered, and the next call reads again.
zo_contracts::Result<LeadingFilters> leading_filters_for(const FfmpegBackend& backend, const std::filesystem::path& video,
                                                     const std::optional<zo_contracts::Rational>& frame_rate = {});
zo_contracts::Result<LeadingFilters> leading_filters_for(const FfmpegBackend& backend,
                                                     const zo_contracts::MediaAsset& asset);

// A reading of a video's pictures whose graph is set up once for the whole stream. Where the
// picture changes size part way ffmpeg would set the graph up again, and every filter that counts
// or keeps frames (fps, trim, tpad, scdet, a metadata file) would start over there: the input
// option `kGraphOnce` goes before the input, and `held_size` of the stream first in its chain,
// before the leading filters. It brings every frame to the size the stream states (a frame at that
// size passes untouched; a resized part fills it, as ffmpeg's own graph set up again gives it to
// the encoder), so every filter after it sees one size. Empty for a stream that states no size.
inline constexpr std::string_view kGraphOnce[] = {"-reinit_filter", "0"};
std::string held_size(const zo_contracts::MediaInfo& info);

}  // namespace zo_media
