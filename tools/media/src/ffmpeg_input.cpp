// How an input file is named to ffmpeg and ffprobe (a whitelisted reader, a path that is no protocol
// or pattern), a picture output, and the refusal that names a reader outside the whitelist.
#include "zo_media/ffmpeg_input.hpp"

#include <fmt/format.h>

#include "byte_reading.hpp"
#include "zo_contracts/text.hpp"

namespace zo_media::detail {

using zo_contracts::Result;

Result<std::string> ff_path(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  return "file:" + abs.string();
}

namespace {

// The extensions the image reader (image2) takes a picture's format from: with any of them a '%'
// in the path would be read as a frame-number pattern. HEIF and AVIF are read as containers.
bool image_reader_extension(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  if (ext.size() < 2) return false;
  ext = zo_contracts::text::lower(ext.substr(1));
  for (std::string_view e :
       {"jpg", "jpeg", "jps", "mpo", "ljpg", "jls", "png",    "pns",  "bmp",    "tif", "tiff", "webp", "dpx",   "exr",
        "jxl", "pam",  "pbm", "pcx", "pfm",  "pgm", "pgmyuv", "phm",  "ppm",    "sgi", "tga",  "jp2",  "j2c",   "j2k",
        "jpc", "xwd",  "sun", "ras", "rs",   "im1", "im8",    "im24", "sunras", "vbn", "xbm",  "xpm",  "xface", "pix",
        "y",   "qoi",  "dds", "pct", "pict", "pic", "svg",    "svgz", "pcd",    "cri", "img",  "ximg", "timg"}) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> input_options(const std::filesystem::path& p) {
  std::vector<std::string> out{"-protocol_whitelist", "file,pipe", "-format_whitelist", std::string(kMediaFormats)};
  // Named only where it could read a pattern: any other reader refuses the option.
  if (p.native().find('%') != std::string::npos && image_reader_extension(p))
    out.insert(out.end(), {"-f", "image2", "-pattern_type", "none"});
  return out;
}

Result<std::vector<std::string>> input_args(const std::filesystem::path& p) {
  auto path = ZO_TRY(ff_path(p));
  auto out = input_options(p);
  out.push_back("-i");
  out.push_back(std::move(path));
  return out;
}

Result<void> add_input(zo_basics::Command& cmd, const std::filesystem::path& p) {
  for (auto& a : ZO_TRY(input_args(p))) cmd.arg(std::move(a));
  return {};
}

Result<void> add_probe_input(zo_basics::Command& cmd, const std::filesystem::path& p) {
  auto path = ZO_TRY(ff_path(p));
  for (auto& a : input_options(p)) cmd.arg(std::move(a));
  cmd.arg(std::move(path));
  return {};
}

Result<void> add_picture_output(zo_basics::Command& cmd, const std::filesystem::path& p) {
  cmd.add("-update", "1");
  cmd.arg(ZO_TRY(ff_path(p)));
  return {};
}

Result<std::string> ff_sequence_path(const std::filesystem::path& folder, std::string_view pattern) {
  const std::string named = ZO_TRY(ff_path(folder));
  std::string out;
  for (char c : named) {
    out += c;
    if (c == '%') out += '%';
  }
  if (!out.ends_with('/')) out += '/';
  out += pattern;
  return out;
}

std::string refused_format(std::string_view tool_output) {
  constexpr std::string_view kRefusal = "] Format not on whitelist";
  const auto at = tool_output.find(kRefusal);
  if (at == std::string_view::npos) return {};
  // "[hls @ 0x55e89bb93280] Format not on whitelist '…'"
  const auto line = tool_output.rfind('\n', at);
  const auto open = tool_output.find('[', line == std::string_view::npos ? 0 : line + 1);
  if (open == std::string_view::npos || open > at) return "?";
  std::string_view name = tool_output.substr(open + 1, at - open - 1);
  if (const auto space = name.find(' '); space != std::string_view::npos) name = name.substr(0, space);
  return name.empty() ? std::string("?") : std::string(name);
}

zo_contracts::ToolError not_media_if_refused(const std::filesystem::path& file, zo_contracts::ToolError error) {
  if (!error.details) return error;
  const std::string format = refused_format(*error.details);
  if (format.empty()) return error;
  // An SVG that opens with an XML declaration is found by its own prober.
  if (format == "svg_pipe") return vector_picture_refusal(file);
  return zo_contracts::ToolError("unsupported_media", "素材没有媒体流")
      .with_details(fmt::format("{}: read as {}, which is no media format",
                                zo_contracts::text::lossy_utf8(file.native()), format));
}

namespace {

// The bytes an animated picture shows itself by: a PNG's chunks up to its first picture data (an
// animation's control chunk comes before it), a WebP's extended header.
constexpr std::size_t kPictureHeadBytes = 64 << 10;

// Whether a PNG's chunks name an animation (acTL) before its first picture data (IDAT).
bool animated_png(std::string_view head) {
  for (std::size_t at = 8; at + 8 <= head.size();) {
    const std::string_view type = head.substr(at + 4, 4);
    if (type == "acTL") return true;
    if (type == "IDAT" || type == "IEND") return false;
    const std::uint64_t next = std::uint64_t{at} + 12 + be32(reinterpret_cast<const std::uint8_t*>(head.data() + at));
    if (next > head.size()) return false;
    at = static_cast<std::size_t>(next);
  }
  return false;
}

}  // namespace

Result<std::optional<std::string_view>> animated_picture(const std::filesystem::path& file) {
  const auto f = ZO_TRY(open_bytes(file));
  if (!f) return std::nullopt;
  ByteFile bytes(f->get());
  std::string head(kPictureHeadBytes, '\0');
  head.resize(bytes.read_upto(head.data(), head.size()));
  ZO_TRY(reads_whole(file, bytes));
  const std::string_view b = head;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "GIF";
  if (b.starts_with("\x89PNG\r\n\x1a\n") && animated_png(b)) return "APNG";
  // RIFF, its size, WEBP, then the extended header VP8X whose flags mark an animation (0x02).
  if (b.size() >= 21 && b.starts_with("RIFF") && b.substr(8, 8) == "WEBPVP8X" &&
      (static_cast<unsigned char>(b[20]) & 0x02) != 0)
    return "animated WebP";
  return std::optional<std::string_view>();
}

zo_contracts::ToolError animated_picture_refusal(const std::filesystem::path& file, std::string_view kind) {
  return zo_contracts::ToolError("unsupported_media", "素材是动图，不支持导入")
      .with_details(fmt::format("{}: {}, an animated picture the studio does not import",
                                zo_contracts::text::lossy_utf8(file.native()), kind));
}

zo_contracts::ToolError vector_picture_refusal(const std::filesystem::path& file) {
  return zo_contracts::ToolError("unsupported_media", "素材是矢量图，不支持导入")
      .with_details(fmt::format("{}: SVG, a vector picture the studio does not import",
                                zo_contracts::text::lossy_utf8(file.native())));
}

}  // namespace zo_media::detail
