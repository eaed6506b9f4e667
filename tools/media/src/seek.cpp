// Input seeks that reach the frame at a time in every container.

#include <array>
#include <fstream>

#include "backend_util.hpp"
#include "text_num.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_pipes.hpp"

namespace zo_media::detail {

using zo_contracts::Result;
namespace fs = std::filesystem;

namespace {

// The first seek of a search goes this far before the time, each next one four times as far.
constexpr std::int64_t kFirstBackUs = 1'000'000;
constexpr std::int64_t kBackGrowth = 4;

// The time of the first key frame decoded after an input seek to `at_us`, on the source axis; none
// when the run fails or no key frame follows.
Result<std::optional<std::int64_t>> landing_key(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                                std::int64_t at_us) {
  zo_basics::Command cmd(backend.ffmpeg());
  cmd.add("-hide_banner", "-nostdin", "-v", "info", "-copyts", "-noaccurate_seek", "-ss", secs6(at_us), "-skip_frame",
          "nokey");
  ZO_TRY(add_input(cmd, fs::path(asset.source_path)));
  cmd.add("-map", "0:v:0", "-an", "-vf", fmt::format("setpts={},showinfo", start_shift(asset.info)), "-frames:v", "1",
          "-f", "null", "-");
  auto out = backend.run(cmd, "ffmpeg frame");
  if (!out) {
    if (out.error().code == "cancelled") return std::unexpected(out.error());
    return std::optional<std::int64_t>();
  }
  std::optional<std::int64_t> key;
  any_line(out->stderr_bytes, [&](std::string_view line) {
    key = render::showinfo_time_us(line, asset.info.time_base);
    return key.has_value();
  });
  return key;
}

}  // namespace

bool without_index(const fs::path& file) {
  std::array<unsigned char, 200> b{};
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.read(reinterpret_cast<char*>(b.data()), b.size());
  const auto got = static_cast<std::size_t>(in.gcount());
  // MPEG-TS: a sync byte every 188 bytes, or every 192 after a 4-byte time code (M2TS, AVCHD).
  if (got >= 189 && b[0] == 0x47 && b[188] == 0x47) return true;
  if (got >= 197 && b[4] == 0x47 && b[196] == 0x47) return true;
  // MPEG-PS: a pack header first.
  return got >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xBA;
}

Result<std::int64_t> seek_for(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                              std::int64_t time_us) {
  if (time_us < 1 || asset.info.kind == zo_contracts::MediaKind::image) return 0;
  if (!without_index(fs::path(asset.source_path))) return time_us;
  for (std::int64_t back = kFirstBackUs;; back = zo_contracts::saturating_int64(__int128{back} * kBackGrowth)) {
    const std::int64_t at = zo_contracts::saturating_sub(time_us, back);
    if (at < 1) return 0;
    const auto key = ZO_TRY(landing_key(backend, asset, at));
    if (key && *key <= time_us) return at;
  }
}

}  // namespace zo_media::detail
