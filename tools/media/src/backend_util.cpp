#include "backend_util.hpp"

#include <fstream>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/text.hpp"
#include "zo_media/image_codec.hpp"

namespace zo_media::detail {

using zo_contracts::Result;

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
  // What the child wrote is on the disk under its name before anyone calls it done.
  ZO_TRY(zo_basics::make_durable(temp_, target_));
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
