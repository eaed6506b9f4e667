#pragma once
// What ffprobe tells of a file for the seeks, the leading picture filters and the frames on screen,
// remembered per file and program: from the import's probe when it ran in this process, else from
// an ffprobe of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/probe.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_media/stated_video_stream.hpp"

namespace zo_media::detail {

// What ffprobe tells of a file: its container's format name and its first video stream's field
// order, codec, height and colour (transfer, primaries, matrix and range, in ffprobe's names), each
// empty (0) when not stated; and, for a stream whose interlacing ffprobe does not state
// (interlaced_as_stated), whether any of its first decoded frames is flagged interlaced.
struct FileReading {
  std::string format_name;
  std::string field_order;
  std::string codec_name;
  std::uint32_t height = 0;
  bool frames_interlaced = false;
  std::string color_transfer;
  std::string color_primaries;
  std::string color_range;
  // The stream's stored width, pixel format and matrix ("color_space"), from which the colour it is
  // read with is chosen (colour.hpp).
  std::uint32_t width = 0;
  std::string pix_fmt;
  std::string color_space;
  // What the stream states of its length and its frames' rate (stated_video_stream).
  StatedVideoStream stated;
};
// Read once per file (its path, size and change time) and program, ffprobe run through `runner`
// (the backend: under its read limit and stop flag). A file that ffprobe refuses reads as stating
// nothing (progressive, SDR, indexed), not remembered. A reading that fails (side_reading: a stop,
// a shortage, a time limit …) is the error, nothing of it remembered, and the next call reads again.
zo_contracts::Result<FileReading> file_reading(const ProbeRunner& runner, const std::filesystem::path& file);

// What a file's reading is remembered under: the program (ffprobe's path) and the file as it stands
// (its path, size and change time); none when the file cannot be read.
using ReadingKey = std::tuple<std::string, std::string, std::uintmax_t, std::int64_t>;
std::optional<ReadingKey> reading_key(const ProbeRunner& runner, const std::filesystem::path& file);
// Remembers, under `key` (taken before `root` was read), the reading of `ffprobe -show_streams
// -show_format` answer `root` and its picture stream `stream`, so that file_reading need not run
// its own ffprobe; `shown_end_us`: where the picture's last frame shown ends on the file's axis, as
// the same probe read it (none: not read). A reading that fails is not remembered.
void remember_file_reading(const ProbeRunner& runner, ReadingKey key, const std::filesystem::path& file,
                           const zo_contracts::json::Value& root, const zo_contracts::json::Value& stream,
                           std::optional<std::int64_t> shown_end_us);

// A seek this far into a file lands past its end: in an indexed file on its last key frame.
inline constexpr std::int64_t kPastEndUs = 1'000'000'000'000'000LL;
// Packets a probe lists from there at most; a listing that reaches it tells nothing.
inline constexpr std::size_t kProbeListedPackets = 20'000;
// A probe that also lists the packets from a seek past the file's end, in the same run: the
// entries it shows ("packet=…", joined to others with ':') and the "-read_intervals" value.
inline constexpr std::string_view kPastEndEntries = "packet=stream_index,pts_time,dts_time,duration_time,flags";
std::string past_end_interval();
// ffprobe's words where a file that cannot seek refuses such a listing: it is read again without.
inline constexpr std::string_view kIntervalRefused = "Could not read packets in interval";
// The picture's packets that such a listing in `root` holds, when it ended before its bound; the
// listing leaves the answer.
std::optional<PacketsTail> take_past_end(zo_contracts::json::Value& root);

}  // namespace zo_media::detail
