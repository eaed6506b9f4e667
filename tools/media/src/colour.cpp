/*
 * Picks the colour options for ffmpeg's scale and for the output's tags. On the reading side,
 * source_colour names a matrix only when the frames cannot tell it themselves; on the writing
 * side, output_colour chooses one set of names by picture size, and the three functions after it
 * spell that same set as scale options, a frame filter and encoder arguments, which keeps pixels
 * and tags in agreement.
 */
#include "colour.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

namespace zo_media::detail {

using zo_contracts::Result;
namespace fs = std::filesystem;

namespace {

// Pixel formats without a YUV matrix: RGB, grey, a palette.
constexpr std::array<std::string_view, 12> kNotYuv = {"rgb",  "bgr",   "gbr",   "argb", "abgr", "0rgb",
                                                      "0bgr", "x2rgb", "x2bgr", "gray", "ya",   "pal"};

bool yuv_format(std::string_view pix_fmt) {
  if (pix_fmt.empty() || pix_fmt.starts_with("mono")) return false;
  // Prefixes cover whole families, "gray" also taking "gray10le"; "ya" does not catch "yuv420p".
  for (std::string_view prefix : kNotYuv)
    if (pix_fmt.starts_with(prefix)) return false;
  return true;
}

}  // namespace

// Either side is enough, so a wide 1280x534 picture and an upright 720x1280 one both count as HD.
bool hd_picture(std::uint32_t width, std::uint32_t height) { return height >= 720 || width >= 1280; }

bool hdr_transfer(std::string_view transfer) { return transfer == "arib-std-b67" || transfer == "smpte2084"; }

bool converted_primaries(std::string_view primaries) {
  for (std::string_view p : {"bt2020", "smpte431", "smpte432", "film", "bt470m", "smpte428", "ebu3213", "jedec-p22"})
    if (p == primaries) return true;
  return false;
}

std::string source_colour(const FileReading& reading) {
  if (!yuv_format(reading.pix_fmt)) return {};
  // A stream that names its matrix is read with it: the scale's own reading of the frames' tags.
  if (!reading.color_space.empty() && reading.color_space != "unknown") return {};
  // An HDR picture, or one in wide primaries, reaches the scale converted, its frames tagged BT.709.
  if (hdr_transfer(reading.color_transfer) || converted_primaries(reading.color_primaries)) return {};
  // An untagged 1920x1080 yuv420p stream gives ":in_color_matrix=bt709", a 640x480 one "bt601".
  return fmt::format(":in_color_matrix={}", hd_picture(reading.width, reading.height) ? "bt709" : "bt601");
}

Result<std::string> source_colour(const ProbeRunner& runner, const fs::path& file, bool still) {
  if (still) return std::string();
  return source_colour(ZO_TRY(file_reading(runner, file)));
}

OutputColour output_colour(std::uint32_t width, std::uint32_t height) {
  if (hd_picture(width, height)) return {"bt709", "bt709", "bt709", "bt709"};
  // The scale filter calls this matrix bt601, while the stream tags call it smpte170m, hence the
  // separate fields.
  return {"bt601", "smpte170m", "smpte170m", "smpte170m"};
}

// Has no leading colon, unlike source_colour's options, so the caller joins them.
std::string to_output(const OutputColour& colour) {
  return fmt::format("out_color_matrix={}:out_range=tv", colour.matrix);
}

// setparams only labels frames and converts nothing; the pixels must already have been scaled with
// to_output's options.
std::string output_tags_filter(const OutputColour& colour) {
  return fmt::format("setparams=range=tv:color_primaries={}:color_trc={}:colorspace={}", colour.primaries,
                     colour.transfer, colour.colorspace);
}

// ffmpeg applies options to the file named after them, so these go in before the output path.
void output_tag_args(zo_basics::Command& cmd, const OutputColour& colour) {
  cmd.add("-color_range", "tv", "-colorspace", std::string(colour.colorspace), "-color_primaries",
          std::string(colour.primaries), "-color_trc", std::string(colour.transfer));
}

}  // namespace zo_media::detail
