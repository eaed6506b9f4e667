#pragma once
// Reading ffprobe's JSON answer into the media information records.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/location.hpp"

namespace zo_media {

// The rule the probe measures a file by, stored as `probe_rule` in every MediaInfo that
// FfmpegBackend's probe gives: information stored under a lower value (or none) is probed again
// once, on its project's first use. Raise when the probe's rule changes (what it reads or measures).
inline constexpr std::uint32_t kProbeRule = 1;

// Capture time and place read from a video's container tags.
struct CaptureReading {
  std::optional<std::int64_t> wall_clock;
  std::optional<zo_contracts::visual::VisualLocation> location;

  friend bool operator==(const CaptureReading&, const CaptureReading&) = default;
};

struct ProbeResult {
  zo_contracts::MediaInfo info;
  std::optional<CaptureReading> capture;  // none for a still image
};

// A HEIF still stored as a grid of tiles: its stream group and the picture's size and rotation.
struct TileGrid {
  std::uint64_t index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t rotation = 0;

  friend bool operator==(const TileGrid&, const TileGrid&) = default;
};

// By the extension of the last component: jpg, png, bmp, tif, jpeg, webp, heic, heif, avif, tiff.
bool is_still_image(const std::filesystem::path& p);

// "30000/1001" → {30000, 1001}; both parts unsigned 32-bit decimals (optional "+") and non-zero.
std::optional<zo_contracts::Rational> parse_rational(const zo_contracts::json::Value& v);

// Seconds (a JSON number or a numeric text) as microseconds, rounded half away from zero.
std::optional<std::int64_t> seconds_to_us(const zo_contracts::json::Value& v);

// The chosen grid of an answer of `ffprobe -show_stream_groups`.
std::optional<TileGrid> tile_grid_from_json(const zo_contracts::json::Value& root);

// The latest end (time plus duration, in microseconds) of the lines "pts_time,duration_time" of
// `ffprobe -show_entries packet=pts_time,duration_time -of csv=p=0`; lines without a time are passed
// over, and a packet without a duration (FLV, a browser's WebM) lasts as long as the gap from the
// packet before it in time. None when no line has one.
std::optional<std::int64_t> packets_end_us(std::string_view csv);

// The end (time plus duration, in microseconds, on the file's axis) of the last of the frames that
// the "showinfo" lines of an ffmpeg decode log, in presentation order: their exact times with
// `time_base` (else "pts_time:"), the last lasting as long as the gap before it (one alone ends
// where it starts). None when no line gives a time.
std::optional<std::int64_t> decoded_end_us(std::string_view log, const std::optional<zo_contracts::Rational>& time_base);

// What the probe knows of a video's end before the end is read from its frames: roughly where it
// lies, as a span from the picture's start `start_us` (none: nowhere known), and the stream's time
// base.
struct EndHint {
  std::optional<std::int64_t> near_span_us;
  std::int64_t start_us = 0;
  std::optional<zo_contracts::Rational> time_base;
};

// The picture stream of an answer of `ffprobe -show_streams`: its first video stream that is not
// an attached picture (ffprobe's "V:0"); none when it has none.
const zo_contracts::json::Value* picture_stream(const zo_contracts::json::Value& root);

// The media information of an answer of `ffprobe -show_streams -show_format`; `still` says
// whether the file is a still image and `grid` looks the tile grid up when the picture stream is
// marked dependent. `end` reads the end of the picture's last frame from the file (none: the file
// has no readable one) when neither the stream nor a Matroska tag states a duration and the
// container states none or the picture starts past 0, and for MPEG program and transport streams,
// whose stream duration is ffmpeg's estimate from the last packets that carry a time.
zo_contracts::Result<ProbeResult> probe_from_json(
    const zo_contracts::json::Value& root, bool still,
    const std::function<zo_contracts::Result<std::optional<TileGrid>>()>& grid,
    const std::function<zo_contracts::Result<std::optional<std::int64_t>>(const EndHint&)>& end = {});

}  // namespace zo_media
