#pragma once
// The colour of the pictures read and written. A source's YUV is read with the matrix it names,
// or, where it names none, with the one players take: BT.709 for a video stored at HD size,
// BT.601 otherwise. A video output holds and names BT.709 at HD size and BT.601 below it; a JPEG
// holds full-range BT.601, as JFIF readers take it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "file_reading.hpp"
#include "zo_basics/process.hpp"

namespace zo_media::detail {

// Whether players show an untagged picture of this stored size as HD (BT.709): 720 lines or
// 1280 columns, or more.
bool hd_picture(std::uint32_t width, std::uint32_t height);

// Whether a transfer is HDR (HLG or PQ): such a picture is tone-mapped to SDR BT.709 first thing
// (colour_chain.hpp).
bool hdr_transfer(std::string_view transfer);
// Whether an SDR picture of these primaries (in ffprobe's names) is converted to BT.709's first
// thing: wide or other primaries that zscale knows (BT.2020, DCI-P3 and Display P3, film, …); not
// BT.709's, BT.601's (whose small difference players do not convert either) or none stated.
bool converted_primaries(std::string_view primaries);

// The options of the scale that turns a video's pictures into another form, naming the matrix
// they are read with where the stream names none; empty where the frames' own tags say it, or
// where the pictures are not YUV. Begins with ":" when not empty, to follow the scale's other
// options.
std::string source_colour(const FileReading& reading);
// The same for a file, read with file_reading; empty when ffprobe refuses it (ffmpeg's own reading
// then), the error when the reading fails otherwise (a stop, a shortage, its time limit). A still
// is not read: the scale reads it by its tags, else as BT.601 (JPEG, WebP, HEIF's YUV), whatever
// its size, as viewers do.
zo_contracts::Result<std::string> source_colour(const ProbeRunner& runner, const std::filesystem::path& file,
                                                bool still);

// What a video output of this size holds, in ffmpeg's names: the scale's matrix, and the matrix,
// primaries and transfer it is tagged with; its range is always limited ("tv").
struct OutputColour {
  std::string_view matrix;
  std::string_view colorspace;
  std::string_view primaries;
  std::string_view transfer;
};
OutputColour output_colour(std::uint32_t width, std::uint32_t height);

// The scale options that convert to the output's colour: "out_color_matrix=…:out_range=tv".
std::string to_output(const OutputColour& colour);
// The filter that tags the frames with the output's colour.
std::string output_tags_filter(const OutputColour& colour);
// The encoder's tags: "-color_range" "tv" "-colorspace" … "-color_primaries" … "-color_trc" ….
void output_tag_args(zo_basics::Command& cmd, const OutputColour& colour);

// The scale options that convert to a JPEG's colour.
inline constexpr std::string_view kToJpeg = "out_color_matrix=bt601:out_range=pc";

}  // namespace zo_media::detail
