#pragma once
// The filters that go first in the chain of every picture decoded from a video (the deinterlacer, by
// zo_media/interlace.hpp's decision, and the tone map or the conversion of wide primaries), and
// whether a transfer is HDR.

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
// cut, and the tone map of an HDR picture or the conversion of one in wide primaries, so that every
// step after it sees SDR BT.709.
struct Deinterlace {
  // For a video stream that ffprobe names interlaced: a field-aware deinterlacer that gives one
  // frame per frame (frames marked progressive pass as they are) and leaves every frame's time and
  // the time base as they were, with a comma after it. Then, for a stream whose transfer is HLG
  // ("arib-std-b67") or PQ ("smpte2084"): zscale to linear light and a tone map to SDR BT.709 in
  // 8-bit 4:2:0, limited range, tagged so (mobius, the HDR reference white of 203 cd/m² made SDR
  // white, a peak of 1000 cd/m²), with a comma after it; for an SDR stream whose primaries are not
  // the output's (converted_primaries): zscale from its own transfer, primaries, matrix and range to
  // BT.709's, limited range, with a comma after it. Empty for a progressive BT.709 or BT.601 SDR
  // stream (or one that states no primaries) and a still.
  std::string filter;
  // How far before a time an input seek goes so that the deinterlacer also gets the frames before
  // it (0 without a deinterlacer).
  std::int64_t lead_us = 0;

  // The time to seek to for a picture from `time_us` on: that far before it, not before 0.
  std::int64_t seek_time(std::int64_t time_us) const;
};
// The stream is read once per file (its path, size and change time) and program. A file that
// ffprobe refuses is taken as progressive SDR and not remembered: the decoding run after it names
// the fault. A reading that fails otherwise (a stop, a shortage, its time limit: side_reading) is
// the error, nothing of it remembered, and the next call reads again.
zo_contracts::Result<Deinterlace> deinterlace_for(const FfmpegBackend& backend, const std::filesystem::path& video,
                                                  const std::optional<zo_contracts::Rational>& frame_rate = {});
zo_contracts::Result<Deinterlace> deinterlace_for(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset);

namespace detail {
// Whether a transfer is HDR (HLG or PQ): such a picture is tone-mapped to SDR BT.709 first thing.
bool hdr_transfer(std::string_view transfer);
// Whether an SDR picture of these primaries (in ffprobe's names) is converted to BT.709's first
// thing: wide or other primaries that zscale knows (BT.2020, DCI-P3 and Display P3, film, …); not
// BT.709's, BT.601's (whose small difference players do not convert either) or none stated.
bool converted_primaries(std::string_view primaries);
}  // namespace detail

}  // namespace zo_media
