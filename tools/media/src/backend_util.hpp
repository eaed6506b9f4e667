#pragma once
// Shared pieces of the ffmpeg command lines and of the files they write.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/ffmpeg_input.hpp"
#include "zo_media/run_tool.hpp"

namespace zo_media {
class FfmpegBackend;
}

namespace zo_media::detail {

// ff_path and add_input: zo_media/ffmpeg_input.hpp.

// "-hide_banner" "-nostdin" "-y" "-v" and the level.
void common_args(zo_basics::Command& cmd, std::string_view level);

// Microseconds as seconds with exactly six decimals ("1.500000", "-0.000001").
std::string secs6(std::int64_t us);

// The scale's "w=…:h=…" that fits a picture into W × H with its shape kept, as
// force_original_aspect_ratio=decrease does (a smaller one grows to meet the box), each side at
// least one pixel: that option rounds a side of a very long picture to none.
std::string fit_within(std::uint32_t w, std::uint32_t h);
// The scale's "w=…:h=…" for at most `width` columns and the height through the shape, even and at
// least two lines (the "-2" height rounds a very wide picture to none).
std::string even_height_at_most(std::uint32_t width);

// Creates the parent folder of `p` with its missing ancestors (io_error on failure).
zo_contracts::Result<void> create_parent(const std::filesystem::path& p);

// An output written under a temporary sibling name (the same extension, so that ffmpeg picks the
// same format) and renamed over the target only when the run succeeded; otherwise the temporary
// file, which only this value ever named, is removed.
class StagedOutput {
 public:
  explicit StagedOutput(std::filesystem::path target);
  StagedOutput(const StagedOutput&) = delete;
  ~StagedOutput();
  const std::filesystem::path& temp() const { return temp_; }
  zo_contracts::Result<void> commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  bool done_ = false;
};

// A photo whose decoder had to make part of its picture up: `media_error` with the file and the
// codec's text in the details.
zo_contracts::ToolError damaged_photo(const std::filesystem::path& file, std::string_view codec_text);
// Reads all of the JPEG `f` (opened on `file`) from its start: damaged_photo when its data is cut
// short (its decode ends early). A picture the codec cannot read otherwise passes.
zo_contracts::Result<void> check_photo_data(const std::filesystem::path& file, std::FILE* f);

// What ffprobe tells of a file: its container's format name and its first video stream's field
// order, codec, height and colour (transfer, primaries, matrix and range, in ffprobe's names), each
// empty (0) when not stated; and, for a stream whose field order names neither progressive nor
// interlaced and whose codec is not interlaced by definition, whether any of its first decoded
// frames is flagged interlaced.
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
};
// Whether a transfer is HDR (HLG or PQ): such a picture is tone-mapped to SDR BT.709 first thing.
bool hdr_transfer(std::string_view transfer);
// DV at 480 or 576 lines: interlaced, bottom field first, whatever the container states.
bool interlaced_by_definition(const FileReading& reading);
// Read once per file (its path, size and change time) and program. A reading that fails is not
// remembered: its error is the result, and the next call reads again.
zo_contracts::Result<FileReading> file_reading(const FfmpegBackend& backend, const std::filesystem::path& file);

// The file as it stands (its path, size and change time) for the program, under which its reading
// is remembered; none when it cannot be read.
using FileKey = std::tuple<std::string, std::string, std::uintmax_t, std::int64_t>;
std::optional<FileKey> file_key(const FfmpegBackend& backend, const std::filesystem::path& file);
// Remembers, under `key` (taken before `root` was read), the reading of `ffprobe -show_streams
// -show_format` answer `root` and its picture stream `stream`, so that file_reading need not run
// its own ffprobe. A reading that fails is not remembered.
void remember_file_reading(const FfmpegBackend& backend, FileKey key, const std::filesystem::path& file,
                           const zo_contracts::json::Value& root, const zo_contracts::json::Value& stream);

// Whether ffprobe names the file's container MPEG-TS (188- or 192-byte packets) or MPEG-PS:
// containers without an index, in which ffmpeg's input seek can land on the first key frame after
// the target. Read with file_reading; a file ffprobe cannot read counts as indexed.
zo_contracts::Result<bool> without_index(const FfmpegBackend& backend, const std::filesystem::path& file);

// Where an input seek (with "-copyts") goes so that decoding reaches the frame at `time_us` on the
// source axis: the time itself in a container with an index; in one without, ever further before it
// until the first key frame decoded after the seek stands at or before the time. 0: no seek at all
// (a time before 1 µs, a still, or no key frame found before the time).
zo_contracts::Result<std::int64_t> seek_for(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                            std::int64_t time_us);

// Width and height from the header of a JPEG or PNG file; the reason as text on failure.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> image_size(const std::filesystem::path& p);

}  // namespace zo_media::detail
