#pragma once
// How an input file is named to ffmpeg and ffprobe, and a picture output to ffmpeg; shared with
// the analyses that run ffmpeg pipes of their own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_basics/process.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_media::detail {

// A path as ffmpeg and ffprobe are given it: absolute and prefixed "file:", so that it can never be
// read as an option, another protocol or a URL.
zo_contracts::Result<std::string> ff_path(const std::filesystem::path& p);

// The demuxers an input is read with: the containers of footage and songs, the still-image readers
// and the raw frames a HEIF picture is decoded into (yuv4mpegpipe). Playlists (HLS), manifests
// (DASH), concat lists and the like are not among them, so a file holding one is refused rather
// than followed.
inline constexpr std::string_view kMediaFormats =
    "mov,matroska,mpegts,avi,dv,mpeg,mpegvideo,flv,asf,mxf,nut,"
    "image2,jpeg_pipe,png_pipe,bmp_pipe,tiff_pipe,webp_pipe,yuv4mpegpipe,"
    "mp3,aac,wav,flac,ogg,aiff";

// The options that read the input `p` as the file of that name and only as media: the protocol and
// format whitelists, and, for a picture whose path holds a '%', the image reader named with no
// frame-number pattern (it would otherwise read "img%03d.jpg" as img001.jpg, img002.jpg, …). No path.
std::vector<std::string> input_options(const std::filesystem::path& p);

// input_options, "-i" and the file: path: one ffmpeg input.
zo_contracts::Result<std::vector<std::string>> input_args(const std::filesystem::path& p);
zo_contracts::Result<void> add_input(zo_basics::Command& cmd, const std::filesystem::path& p);
// input_options and the file: path, as ffprobe takes its input (its last argument).
zo_contracts::Result<void> add_probe_input(zo_basics::Command& cmd, const std::filesystem::path& p);

// The picture writer (image2) reads a '%' in an output path as a frame-number pattern, as the
// image reader does in an input path: a data root or folder named "img%03d" or "a%20b" would
// write elsewhere or fail. One picture is written as the file of its name ("-update 1" and the
// file: path); a numbered sequence names its folder with each '%' doubled, so that only
// `pattern` (such as "frame-%06d.jpg") numbers the files.
zo_contracts::Result<void> add_picture_output(zo_basics::Command& cmd, const std::filesystem::path& p);
zo_contracts::Result<std::string> ff_sequence_path(const std::filesystem::path& folder, std::string_view pattern);

// The format ffmpeg or ffprobe refused in `tool_output` (its standard error) because it is not one
// of kMediaFormats ("hls", "concat"); empty when it refused none.
std::string refused_format(std::string_view tool_output);

// `error` of a run on the input `file`: when the input was refused as no media format,
// `unsupported_media` naming the file and the format (an SVG's reader: vector_picture_refusal);
// otherwise `error` unchanged.
zo_contracts::ToolError not_media_if_refused(const std::filesystem::path& file, zo_contracts::ToolError error);

// An animated picture (a GIF, an animated PNG, an animated WebP), which the studio does not import,
// by the first bytes of `file`: its kind ("GIF", "APNG", "animated WebP"), or none for any
// other file and for one that is not there. A GIF counts whatever its number of frames: it is
// the format of animations, and none of the import's readers takes it. An open that failed
// otherwise, or a read that failed, is file_io_error of the file (tells_of_file).
zo_contracts::Result<std::optional<std::string_view>> animated_picture(const std::filesystem::path& file);

// The refusal of such a picture: `unsupported_media` "素材是动图，不支持导入", the details naming the
// file and its kind.
zo_contracts::ToolError animated_picture_refusal(const std::filesystem::path& file, std::string_view kind);

// The refusal of a vector picture (SVG, which ffmpeg reads as one frame of a picture stream whose
// codec is "svg"), which the studio does not import either: `unsupported_media` "素材是矢量图，不支持导入",
// the details naming the file and its kind.
zo_contracts::ToolError vector_picture_refusal(const std::filesystem::path& file);

}  // namespace zo_media::detail
