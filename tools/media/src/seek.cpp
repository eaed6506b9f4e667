// Input seeks that reach the frame at a time in every container.

#include "zo_media/seek.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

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

Result<std::optional<std::vector<std::int64_t>>> key_frames_within(
    const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& within) {
  // Spans this close are listed as one: demuxing the packets between costs less than a seek that
  // lists from the key frame before the next span again.
  constexpr std::int64_t kJoinedUs = 10'000'000;
  // Spans listed by one ffprobe at most, so that its intervals stay far below the length of one
  // argument.
  constexpr std::size_t kSpansPerListing = 1000;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (const auto& span : within) {
    if (!spans.empty() && span.first <= zo_contracts::saturating_add(spans.back().second, kJoinedUs))
      spans.back().second = std::max(spans.back().second, span.second);
    else
      spans.push_back(span);
  }
  std::vector<std::int64_t> keys;
  for (std::size_t at = 0; at < spans.size(); at += kSpansPerListing) {
    // ffprobe's intervals lie on the file's own axis.
    std::string intervals;
    for (std::size_t i = at; i < std::min(spans.size(), at + kSpansPerListing); ++i) {
      const std::int64_t start = asset.info.start_time_us;
      intervals += fmt::format("{}{}%{}", intervals.empty() ? "" : ",",
                               secs6(zo_contracts::saturating_add(spans[i].first, start)),
                               secs6(zo_contracts::saturating_add(spans[i].second, start)));
    }
    zo_basics::Command cmd(backend.ffprobe(),
                           {"-v", "error", "-select_streams", "V:0", "-show_entries", "packet=pts_time,flags",
                            "-read_intervals", intervals, "-of", "csv=p=0"});
    ZO_TRY(add_probe_input(cmd, fs::path(asset.source_path)));
    auto out = ZO_TRY(side_reading(backend, cmd, "ffprobe"));
    if (!out) return std::optional<std::vector<std::int64_t>>();
    any_line(out->stdout_bytes, [&](std::string_view line) {
      const std::size_t comma = line.find(',');
      const auto pts = parse_f64(line.substr(0, comma));
      if (comma != std::string_view::npos && line.substr(comma + 1).starts_with("K") && pts && std::isfinite(*pts))
        keys.push_back(zo_contracts::saturating_sub(round_to_i64(*pts * 1e6), asset.info.start_time_us));
      return false;
    });
  }
  std::sort(keys.begin(), keys.end());
  return std::optional(std::move(keys));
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
