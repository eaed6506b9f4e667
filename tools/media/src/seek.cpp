// Input seeks that reach the frame at a time in every container.

#include "zo_media/seek.hpp"

#include <algorithm>

#include "backend_util.hpp"
#include "file_reading.hpp"
#include "text_num.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_times.hpp"

namespace zo_media::detail {

using zo_contracts::Result;
namespace fs = std::filesystem;

namespace {

// The first seek of a search goes this far before the time, each next one four times as far.
constexpr std::int64_t kFirstBackUs = 1'000'000;
constexpr std::int64_t kBackGrowth = 4;

// The time of the first key frame decoded after an input seek to `at_us`, on the source axis; none
// when ffmpeg refuses the file or no key frame follows. A failed look (side_reading) is the error.
Result<std::optional<std::int64_t>> landing_key(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                                std::int64_t at_us) {
  zo_basics::Command cmd(backend.ffmpeg());
  cmd.add("-hide_banner", "-nostdin", "-v", "info", "-copyts", "-noaccurate_seek", "-ss", secs6(at_us), "-skip_frame",
          "nokey");
  ZO_TRY(add_input(cmd, fs::path(asset.source_path)));
  cmd.add("-map", "0:v:0", "-an", "-vf", fmt::format("setpts={},showinfo", start_shift(asset.info)), "-frames:v", "1",
          "-f", "null", "-");
  auto out = ZO_TRY(side_reading(backend, cmd, "ffmpeg frame"));
  if (!out) return std::optional<std::int64_t>();
  std::optional<std::int64_t> key;
  any_line(out->stderr_bytes, [&](std::string_view line) {
    key = showinfo_time_us(line, asset.info.time_base);
    return key.has_value();
  });
  return key;
}

}  // namespace

Result<bool> without_index(const FfmpegBackend& backend, const fs::path& file) {
  const FileReading reading = ZO_TRY(file_reading(backend, file));
  // MPEG-TS (188- or 192-byte packets, wherever its first sync byte lies), MPEG-PS and FLV, as
  // ffprobe names them.
  return reading.format_name == "mpegts" || reading.format_name == "mpeg" || reading.format_name == "flv";
}

Result<std::int64_t> seek_for(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                              std::int64_t time_us) {
  if (time_us < 1 || asset.info.kind == zo_contracts::MediaKind::image) return 0;
  if (!ZO_TRY(without_index(backend, fs::path(asset.source_path)))) return time_us;
  for (std::int64_t back = kFirstBackUs;; back = zo_contracts::saturating_int64(__int128{back} * kBackGrowth)) {
    const std::int64_t at = zo_contracts::saturating_sub(time_us, back);
    if (at < 1) return 0;
    const auto key = ZO_TRY(landing_key(backend, asset, at));
    if (key && *key <= time_us) return at;
  }
}

}  // namespace zo_media::detail

namespace zo_media::render {

std::int64_t decode_from_us(const zo_contracts::MediaInfo& info, std::int64_t in_us) {
  const std::int64_t frame = nominal_frame_us(info);
  const std::int64_t lead = frame > 0 ? zo_contracts::saturating_add(frame, frame) : 100'000;
  return std::max<std::int64_t>(zo_contracts::saturating_sub(in_us, lead), 0);
}

std::int64_t clip_seek_time(const zo_contracts::MediaInfo& info, const LeadingFilters& leading,
                            std::int64_t in_us) {
  return std::min(decode_from_us(info, in_us), leading.seek_time(in_us));
}

}  // namespace zo_media::render
