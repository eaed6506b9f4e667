#pragma once
// Reading ffprobe's JSON answer into the media information records.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/location.hpp"

namespace zo_media {

// The rule the probe measures a file by, stored as `probe_rule` in every MediaInfo that
// FfmpegBackend's probe gives: information stored under a lower value (or none) is probed again
// once, on its project's first use. Raise when the probe's rule changes (what it reads or measures).
inline constexpr std::uint32_t kProbeRule = 2;

// Capture time and place read from a video's container tags.
struct CaptureReading {
  std::optional<std::int64_t> wall_clock;
  std::optional<zo_contracts::visual::VisualLocation> location;

  friend bool operator==(const CaptureReading&, const CaptureReading&) = default;
};

struct ProbeResult {
  zo_contracts::MediaInfo info;
  std::optional<CaptureReading> capture;  // none for a still image
  // The file's bytes end before the length its header states (a copy cut short, or one still
  // being written): `info` holds the length its pictures reach.
  bool cut_short = false;
  // The QuickTime content identifier the video's metadata states (a phone's Live Photo motion
  // shares it with its still).
  std::optional<std::string> content_identifier;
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

// The span a Matroska track's "DURATION" tag states of an ffprobe stream: the end it gives less the
// stream's start; none without a readable tag.
std::optional<std::int64_t> tagged_span_us(const zo_contracts::json::Value& stream);

// The chosen grid of an answer of `ffprobe -show_stream_groups`.
std::optional<TileGrid> tile_grid_from_json(const zo_contracts::json::Value& root);

// What a listing of a file's packets in file order tells of where it ends: the lines
// "stream_index,pts_time,dts_time,duration_time,flags" of `ffprobe -show_entries
// packet=stream_index,pts_time,dts_time,duration_time,flags -of csv=p=0`, all in microseconds on the
// file's axis. An end is a packet's time plus its duration; a packet without a duration lasts as
// long as the gap from the packet of its stream before it in time, one alone ends where it starts.
struct PacketsTail {
  // The latest end of the picture stream's packets with a presentation time.
  std::optional<std::int64_t> picture_end_us;
  // The latest end of any stream's packets with a presentation time.
  std::optional<std::int64_t> streams_end_us;
  // The same of each stream, by its index.
  std::map<std::uint64_t, std::int64_t> stream_ends_us;
  // The picture stream's last key packet with a time: its decoding time, else its presentation time.
  std::optional<std::int64_t> last_key_us;
  // Whether a picture packet from that key packet on has no presentation time of its own (a PES
  // packet that holds more than one picture gives one only to the first).
  bool untimed_after_key = false;
  // The lines that name a stream.
  std::size_t packets = 0;

  friend bool operator==(const PacketsTail&, const PacketsTail&) = default;
};
PacketsTail read_packets_tail(std::string_view csv, std::uint64_t picture_stream);
// The same of the "packets" array of a JSON answer with the same entries.
PacketsTail packets_tail_from_json(const zo_contracts::json::Value& packets, std::uint64_t picture_stream);

// What the probe knows of a video's end before the end is read from its frames: roughly where it
// lies, as a span from the picture's start `start_us` (none: nowhere known), the stream's time
// base, its index among the file's streams and those of the file's sound streams. When `stated`, the span is the length the file's
// header states, and an end is read only where the file's bytes end before it (a copy cut short):
// no stream's packets reach it.
struct EndHint {
  std::optional<std::int64_t> near_span_us;
  std::int64_t start_us = 0;
  std::optional<zo_contracts::Rational> time_base;
  std::uint64_t stream_index = 0;
  std::vector<std::uint64_t> sound_streams;
  bool stated = false;
  // The end of the picture's frames in presentation order (their latest time plus duration, from
  // the last key frame on) is asked, nothing else: where a stream's stated length is the sum of its
  // frames' durations in decode order (MP4, MOV), a B-frame shown last over a pause ends later.
  bool presented = false;
};

// Whether a container states a stream's length as the sum of its frames' durations in decode order
// (MP4, MOV and their kin), by ffprobe's format name: not where its last frame shown ends.
bool decode_order_lengths(std::string_view format_name);

// What a file's own format says of its end. whole: its end is there (the length a header states is
// reached: Matroska's Segment, FLV's, ASF's and AIFF's sizes, RIFF sizes with an AVI's index, the
// frames an MP3's Xing, Info or VBRI header counts, FLAC's samples; an MP4 or MOV's boxes whole with
// their index; an Ogg's last page marked; an end mark: MPEG-PS's end code, an MP3's ID3v1 tag, a
// PNG's IEND, with `still` a JPEG's end marker; a BMP's size). lacks: it is not there yet (a copy
// under way, stalled or cut short: those lengths not reached, TS packets not whole or a stream's
// last PES cut, an MP3's or ADTS frames cut, a Matroska element or an MPEG-PS
// packet past the file, an FLV's last tag length wrong, a tail of zeros where packets should be, an
// empty file). none: the format states no end and the file could end where it does (a TS, a
// program stream without its end code, MP3 without a count, ADTS, a live recorder's Matroska, an
// FLV without its size, a WAV whose tail is zeros: its silence, or a copy that set its size first,
// a format this does not know). whole also for a file that is not there or not a regular file
// (nothing to wait for). A reading that tells nothing of the file is the error.
enum class EndSign { whole, lacks, none };
zo_contracts::Result<EndSign> end_sign(const std::filesystem::path& file, bool still = false);

// Whether end_sign says lacks.
zo_contracts::Result<bool> lacks_its_end(const std::filesystem::path& file, bool still = false);

// Whether a container's stream durations are ffmpeg's estimate from the last packets that carry a
// time (MPEG program and transport streams), by ffprobe's format name.
bool estimated_stream_durations(std::string_view format_name);

// The picture stream of an answer of `ffprobe -show_streams`: its first video stream that is not
// an attached picture (ffprobe's "V:0"); none when it has none.
const zo_contracts::json::Value* picture_stream(const zo_contracts::json::Value& root);

// The media information of an answer of `ffprobe -show_streams -show_format`; `still` says
// whether the file is a still image and `grid` looks the tile grid up when the picture stream is
// marked dependent. `end` reads the end of the picture's last frame from the file (none: the file
// has no readable one) when neither the stream nor a Matroska tag states a duration and the
// container states none or the picture starts past 0, and for MPEG program and transport streams,
// whose stream duration is ffmpeg's estimate from the last packets that carry a time. A length the
// file states is checked against its bytes (`stated`): the end read replaces it where they end
// before it.
zo_contracts::Result<ProbeResult> probe_from_json(
    const zo_contracts::json::Value& root, bool still,
    const std::function<zo_contracts::Result<std::optional<TileGrid>>()>& grid,
    const std::function<zo_contracts::Result<std::optional<std::int64_t>>(const EndHint&)>& end = {});

}  // namespace zo_media
