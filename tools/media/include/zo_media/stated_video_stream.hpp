#pragma once
// What a file's first video stream states of itself (frame_times.hpp reads it): a record of its own,
// so that the readers beneath the frame times hold it without reaching back up to them.

#include <cstdint>
#include <optional>

#include "zo_contracts/render_profile.hpp"

namespace zo_media {

// `estimated`: the length is ffmpeg's estimate from the last packets that carry a time (MPEG-PS,
// MPEG-TS), which states no end of the last frame.
struct StatedVideoStream {
  std::optional<std::int64_t> duration_us;
  std::optional<zo_contracts::Rational> rate;
  // An MP4's or MOV's `duration_us` (its track length sums its frames in decode order) runs on to
  // where its last frame shown ends, where that is later (a B-frame held over a pause).
  bool estimated = false;
  // The length that ends the stream's last frame (stream_end_us's `stated_us`): none for an estimate.
  std::optional<std::int64_t> end_span_us() const { return estimated ? std::nullopt : duration_us; }
};

}  // namespace zo_media
