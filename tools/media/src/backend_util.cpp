#include "backend_util.hpp"

#include <fstream>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/text.hpp"
#include "zo_media/image_codec.hpp"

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
  for (std::string_view e : {"jpg",  "jpeg", "jps", "mpo",   "ljpg", "jls", "png", "pns", "bmp", "tif",    "tiff",
                             "webp", "dpx",  "exr", "jxl",   "pam",  "pbm", "pcx", "pfm", "pgm", "pgmyuv", "phm",
                             "ppm",  "sgi",  "tga", "jp2",   "j2c",  "j2k", "jpc", "xwd", "sun", "ras",    "rs",
                             "im1",  "im8",  "im24", "sunras", "vbn", "xbm", "xpm", "xface", "pix", "y", "qoi",
                             "dds",  "pct",  "pict", "pic",  "svg",  "svgz", "pcd", "cri", "img", "ximg", "timg"}) {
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
  return zo_contracts::ToolError("unsupported_media", "素材没有媒体流")
      .with_details(fmt::format("{}: read as {}, which is no media format", zo_contracts::text::lossy_utf8(file.native()),
                                format));
}

void common_args(zo_basics::Command& cmd, std::string_view level) {
  cmd.add("-hide_banner", "-nostdin", "-y", "-v", std::string(level));
}

std::string secs6(std::int64_t us) {
  std::uint64_t mag = us < 0 ? 0 - static_cast<std::uint64_t>(us) : static_cast<std::uint64_t>(us);
  return fmt::format("{}{}.{:06}", us < 0 ? "-" : "", mag / 1000000, mag % 1000000);
}

std::string fit_within(std::uint32_t w, std::uint32_t h) {
  return fmt::format(
      "w='if(gte(iw*{1},ih*{0}),{0},max(1,round({1}*iw/ih)))':h='if(gte(iw*{1},ih*{0}),max(1,round({0}*ih/iw)),{1})'",
      w, h);
}

std::string even_height_at_most(std::uint32_t width) {
  return fmt::format("w='min({},iw)':h='max(2,2*round(ow*ih/iw/2))'", width);
}

Result<void> create_parent(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  if (parent.empty()) return {};
  return zo_basics::create_folders(parent);
}

StagedOutput::StagedOutput(std::filesystem::path target) : target_(std::move(target)) {
  temp_ = target_.parent_path() / ("." + zo_basics::new_id() + ".tmp" + target_.extension().string());
}

StagedOutput::~StagedOutput() {
  if (done_) return;
  std::error_code ec;
  std::filesystem::remove(temp_, ec);
}

Result<void> StagedOutput::commit() {
  std::error_code ec;
  std::filesystem::rename(temp_, target_, ec);
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  done_ = true;
  return {};
}

zo_contracts::ToolError damaged_photo(const std::filesystem::path& file, std::string_view codec_text) {
  return zo_contracts::ToolError("media_error", "照片没有完整解码，文件可能不完整")
      .with_details(zo_contracts::text::lossy_utf8(file.native()) + ": " + std::string(codec_text));
}

zo_contracts::Result<void> check_photo_data(const std::filesystem::path& file, std::FILE* f) {
  std::rewind(f);
  auto checked = check_jpeg(f);
  if (!checked && is_damage(checked.error())) return std::unexpected(damaged_photo(file, checked.error()));
  return {};
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> image_size(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + p.string());
  auto byte = [&]() -> int { return in.get(); };
  unsigned char sig[8];
  if (!in.read(reinterpret_cast<char*>(sig), 2)) return std::unexpected(std::string("file too short"));
  if (sig[0] == 0x89 && sig[1] == 'P') {
    unsigned char rest[22];
    if (!in.read(reinterpret_cast<char*>(rest), 22)) return std::unexpected(std::string("truncated PNG header"));
    auto be32 = [](const unsigned char* b) {
      return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    };
    return std::pair{be32(rest + 14), be32(rest + 18)};
  }
  if (sig[0] != 0xFF || sig[1] != 0xD8) return std::unexpected(std::string("not a JPEG or PNG file"));
  for (;;) {
    int c = byte();
    while (c != EOF && c != 0xFF) c = byte();
    while (c == 0xFF) c = byte();
    if (c == EOF) return std::unexpected(std::string("no frame header in JPEG"));
    int marker = c;
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    int hi = byte(), lo = byte();
    if (hi == EOF || lo == EOF) return std::unexpected(std::string("truncated JPEG segment"));
    int len = (hi << 8) | lo;
    if (len < 2) return std::unexpected(std::string("bad JPEG segment length"));
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      unsigned char f[5];
      if (!in.read(reinterpret_cast<char*>(f), 5)) return std::unexpected(std::string("truncated JPEG frame header"));
      std::uint32_t h = (std::uint32_t(f[1]) << 8) | f[2];
      std::uint32_t w = (std::uint32_t(f[3]) << 8) | f[4];
      if (w == 0 || h == 0) return std::unexpected(std::string("JPEG without a size"));
      return std::pair{w, h};
    }
    in.seekg(len - 2, std::ios::cur);
    if (!in) return std::unexpected(std::string("truncated JPEG"));
  }
}

}  // namespace zo_media::detail
