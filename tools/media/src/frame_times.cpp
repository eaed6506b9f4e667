// Frame times: a frame's place on the source axis, its time in ffmpeg's log, the output frames'
// filter and where the decoded frames end.
#include "zo_media/frame_times.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "backend_util.hpp"
#include "file_reading.hpp"
#include "filled_part.hpp"
#include "stated_size.hpp"
#include "text_num.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/ffmpeg_input.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_render/timing.hpp"

namespace zo_media {

using zo_contracts::Result;

namespace {

// Splits at white space (ASCII and the other Unicode spaces ffmpeg never prints).
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    std::string_view w = detail::first_word(s);
    if (w.empty()) break;
    out.push_back(w);
    s = s.substr(static_cast<std::size_t>(w.data() + w.size() - s.data()));
  }
  return out;
}

}  // namespace

// The start in microseconds is rounded, so it is taken back to a whole number of the stream's ticks: a shift by the rounded
// seconds would put the frame at the in-point a fraction of a tick before it, and the trim after
// it would drop that frame.
std::string start_shift(const zo_contracts::MediaInfo& info) {
  if (info.time_base && info.time_base->num > 0 && info.time_base->den > 0) {
    using i128 = __int128;
    const i128 scale = i128{info.time_base->num} * 1'000'000;
    const i128 us = info.start_time_us;
    const i128 ticks = (us >= 0 ? us * info.time_base->den + scale / 2 : us * info.time_base->den - scale / 2) / scale;
    // A start off the stream's ticks (not what a probe of the stream reads) keeps the seconds.
    const i128 back = ticks * scale;
    const i128 off = back - us * info.time_base->den;
    const bool on_tick = (off < 0 ? -off : off) <= i128{info.time_base->den};
    if (on_tick && ticks >= INT64_MIN && ticks <= INT64_MAX)
      return fmt::format("PTS-({})", static_cast<std::int64_t>(ticks));
  }
  return fmt::format("PTS-{}/TB", detail::secs6(info.start_time_us));
}

std::optional<std::int64_t> exact_time_us(std::string_view line, const std::optional<zo_contracts::Rational>& time_base) {
  if (!time_base || time_base->den == 0) return std::nullopt;
  auto ws = words(line);
  std::optional<std::int64_t> pts;
  for (std::size_t i = 0; i < ws.size() && !pts; ++i) {
    std::string_view w = ws[i];
    if (w.substr(0, 4) != "pts:") continue;
    if (w.size() > 4) {
      pts = detail::parse_signed(w.substr(4));
    } else if (i + 1 < ws.size()) {
      pts = detail::parse_signed(ws[i + 1]);
    }
  }
  if (!pts) return std::nullopt;
  __int128 num = time_base->num;
  __int128 den = time_base->den;
  __int128 q = (num * static_cast<__int128>(*pts) * 1000000 + den / 2) / den;
  if (q > std::numeric_limits<std::int64_t>::max() || q < std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return static_cast<std::int64_t>(q);
}

std::optional<std::int64_t> showinfo_time_us(std::string_view line,
                                             const std::optional<zo_contracts::Rational>& time_base) {
  if (line.find("showinfo") == std::string_view::npos) return std::nullopt;
  std::size_t at = line.find("pts_time:");
  if (at == std::string_view::npos) return std::nullopt;
  auto secs = detail::parse_f64(detail::first_word(line.substr(at + 9)));
  if (!secs || !std::isfinite(*secs)) return std::nullopt;
  if (auto exact = exact_time_us(line, time_base)) return exact;
  return detail::round_to_i64(*secs * 1e6);
}

std::string slot_frames(std::int64_t first_us, std::uint32_t num, std::uint32_t den,
                        const zo_render::timing::SourceGrid& grid) {
  return "settb=1/1000000," + zo_render::timing::slot_filter(first_us, num, den, grid);
}

Result<zo_render::timing::SourceGrid> source_grid(const ProbeRunner& runner, const zo_contracts::MediaAsset& asset) {
  if (asset.info.kind != zo_contracts::MediaKind::video) return zo_render::timing::SourceGrid{};
  const StatedVideoStream stated = ZO_TRY(stated_video_stream(runner, std::filesystem::path(asset.source_path)));
  return zo_render::timing::source_grid(stated.rate ? stated.rate : asset.info.frame_rate, asset.info.time_base);
}

std::vector<std::optional<std::int64_t>> standing_frame_times(const std::vector<std::int64_t>& times_us,
                                                              const std::vector<std::int64_t>& frames_us,
                                                              const std::optional<zo_contracts::Rational>& rate,
                                                              const zo_render::timing::SourceGrid& grid,
                                                              std::optional<std::int64_t> stream_end_us) {
  const auto standing = zo_render::timing::standing_frames(frames_us, times_us, rate, grid);
  const auto last = std::max_element(frames_us.begin(), frames_us.end());
  // The last frame is on screen for one source frame (without a stated rate, at its own time only),
  // or until the stream's own end when that lies later.
  const bool rated = rate && rate->num > 0 && rate->den > 0;
  auto past_last = [&](std::int64_t t) {
    if (stream_end_us && t < *stream_end_us) return false;
    const __int128 after = __int128{t} - *last;
    return rated ? after * rate->num >= __int128{rate->den} * 1'000'000 : after > 0;
  };
  std::vector<std::optional<std::int64_t>> out;
  for (std::size_t i = 0; i < times_us.size(); ++i) {
    if (last == frames_us.end() || past_last(times_us[i]) || !standing[i])
      out.emplace_back();
    else
      out.emplace_back(frames_us[*standing[i]]);
  }
  return out;
}

std::int64_t stream_end_us(const zo_contracts::MediaInfo& info, std::optional<std::int64_t> stated_us) {
  if (info.kind != zo_contracts::MediaKind::video) return INT64_MAX;
  if (stated_us && *stated_us > 0) return std::min(info.duration_us, *stated_us);
  return info.duration_us;
}

std::int64_t nominal_frame_us(const zo_contracts::MediaInfo& info) {
  if (const auto& rate = info.frame_rate; rate && rate->num > 0 && rate->den > 0)
    return static_cast<std::int64_t>(1e6 * static_cast<double>(rate->den) / static_cast<double>(rate->num));
  return 0;
}

Result<StatedVideoStream> stated_video_stream(const ProbeRunner& runner, const std::filesystem::path& file) {
  return ZO_TRY(detail::file_reading(runner, file)).stated;
}

Result<std::optional<std::int64_t>> video_stream_duration_us(const ProbeRunner& runner,
                                                             const std::filesystem::path& file) {
  return ZO_TRY(stated_video_stream(runner, file)).duration_us;
}

Result<std::int64_t> video_stream_end_us(const ProbeRunner& backend, const zo_contracts::MediaAsset& asset) {
  if (asset.info.kind != zo_contracts::MediaKind::video) return INT64_MAX;
  const StatedVideoStream stated = ZO_TRY(stated_video_stream(backend, std::filesystem::path(asset.source_path)));
  return stream_end_us(asset.info, stated.end_span_us());
}

namespace {

// A held last frame is looked for from a seek this far before the stream's end, each next one four
// times as far, when a seek to the end itself lists no packet.
constexpr std::int64_t kHeldLookBackUs = 4'000'000;
constexpr std::int64_t kHeldLookBackGrowth = 4;

// Packets a look past a range's end lists at most, from where a seek to that end lands (in an
// indexed file the key frame before it: a GOP of minutes at 100 frames a second, with its sound);
// without a packet past the range among them, the range's own packets say where the file ends.
constexpr std::size_t kPastRangePackets = 100'000;

// What a listing of packets ("pts_time,duration_time" lines) tells: the latest end of a packet (its
// time plus its duration, on the source axis) and the latest start.
struct ListedPackets {
  std::optional<std::int64_t> end_us;
  std::optional<std::int64_t> latest_us;
};

// The packets of a file within ffprobe's `interval` (on the file's own axis; none: the whole file),
// of every stream or of the picture's alone; none when ffprobe refuses the file, and a listing that
// fails otherwise (side_reading: a stop, a shortage, its time limit) is the error.
Result<std::optional<ListedPackets>> list_packets(const ProbeRunner& backend, const zo_contracts::MediaAsset& asset,
                                                  const std::optional<std::string>& interval,
                                                  bool picture_only = false) {
  const std::int64_t start = asset.info.start_time_us;
  zo_basics::Command cmd(backend.ffprobe(), {"-v", "error"});
  if (picture_only) cmd.add("-select_streams", "v:0");
  cmd.add("-show_entries", "packet=pts_time,duration_time");
  if (interval) cmd.add("-read_intervals", *interval);
  cmd.add("-of", "csv=p=0");
  ZO_TRY(detail::add_probe_input(cmd, std::filesystem::path(asset.source_path)));
  auto out = ZO_TRY(side_reading(backend, cmd, "ffprobe"));
  if (!out) return std::optional<ListedPackets>();
  ListedPackets listed;
  detail::any_line(out->stdout_bytes, [&](std::string_view line) {
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) return false;
    const auto pts = detail::parse_f64(line.substr(0, comma));
    const auto duration = detail::parse_f64(line.substr(comma + 1));
    if (!pts || !std::isfinite(*pts)) return false;
    const double d = duration && std::isfinite(*duration) && *duration > 0 ? *duration : 0.0;
    const std::int64_t at = zo_contracts::saturating_sub(detail::round_to_i64(*pts * 1e6), start);
    const std::int64_t ends = zo_contracts::saturating_sub(detail::round_to_i64((*pts + d) * 1e6), start);
    listed.end_us = std::max(listed.end_us.value_or(ends), ends);
    listed.latest_us = std::max(listed.latest_us.value_or(at), at);
    return false;
  });
  return std::optional<ListedPackets>(listed);
}

}  // namespace

bool is_read_frame_line(std::string_view line) { return line.find("[showinfo@read ") != std::string_view::npos; }

zo_contracts::ToolError decode_stopped_short(std::string details) {
  return zo_contracts::ToolError("media_error", std::string(kDecodeStoppedShort)).with_details(std::move(details));
}

Result<DecodedEnd> decoded_stream_end_us(const ProbeRunner& backend, const zo_contracts::MediaAsset& asset,
                                         std::int64_t last_us, std::int64_t until_us,
                                         std::optional<std::int64_t> read_until_us) {
  const std::int64_t end = ZO_TRY(video_stream_end_us(backend, asset));
  if (asset.info.kind != zo_contracts::MediaKind::video || until_us <= last_us) return DecodedEnd{end, std::nullopt};
  // The decoder read a frame at or past the range's end: a pause across it, the frame standing
  // until that one.
  if (read_until_us && *read_until_us >= until_us) return DecodedEnd{std::max(end, *read_until_us), std::nullopt};
  const std::int64_t start = asset.info.start_time_us;
  // Otherwise the decode ended on that frame. A picture the file holds after it is one the decoder
  // never gave: its reading stopped short, whatever the file holds now.
  const auto after = ZO_TRY(list_packets(
      backend, asset,
      fmt::format("{}%+#{}", detail::secs6(zo_contracts::saturating_add(last_us, start)), kPastRangePackets), true));
  if (after && after->latest_us && *after->latest_us > zo_contracts::saturating_add(last_us, 1))
    return DecodedEnd{end, after->latest_us};
  // A file that holds every byte its header states (Matroska, FLV, ASF) is not cut short, though its
  // packets end earlier.
  if (ZO_TRY(detail::holds_stated_size(std::filesystem::path(asset.source_path))) == true) return DecodedEnd{end, std::nullopt};
  // Read on the file's own axis, the frame at `last_us` included.
  const auto within = ZO_TRY(list_packets(backend, asset,
                                          fmt::format("{}%{}", detail::secs6(zo_contracts::saturating_add(last_us, start)),
                                                      detail::secs6(zo_contracts::saturating_add(until_us, start)))));
  // No packet read from there: the listing tells nothing.
  if (!within || !within->end_us) return DecodedEnd{end, std::nullopt};
  if (*within->end_us >= until_us) return DecodedEnd{std::min(end, *within->end_us), std::nullopt};
  // Packets that state no length (Matroska's blocks, MPEG-TS, FLV, NUT) end a frame before a pause
  // at the frame's own time: a packet of another stream past the range (from a seek before its
  // end) shows the file goes on, and the last picture stands to the stream's end.
  const auto past = ZO_TRY(list_packets(
      backend, asset,
      fmt::format("{}%+#{}", detail::secs6(zo_contracts::saturating_add(until_us, start)), kPastRangePackets)));
  if (past && past->latest_us && *past->latest_us >= until_us) return DecodedEnd{end, std::nullopt};
  return DecodedEnd{std::min(end, *within->end_us), std::nullopt};
}

Result<std::optional<std::int64_t>> sound_held_past(const ProbeRunner& backend, const std::filesystem::path& file,
                                                    std::int64_t from_us, std::optional<std::int64_t> until_us) {
  // The stamps' own rounding (a millisecond in Matroska) either side of where the sound ends.
  constexpr std::int64_t kSlackUs = 1000;
  // A copy that set its full size first lists packets past what it has written: zeros the file
  // does not hold as sound.
  const std::optional<std::uint64_t> filled = ZO_TRY(detail::zeros_from(file));
  zo_basics::Command cmd(backend.ffprobe(), {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                             "packet=pts_time,duration_time,size,pos,flags", "-read_intervals",
                                             fmt::format("{}%{}", detail::secs6(from_us),
                                                         until_us ? detail::secs6(*until_us) : std::string()),
                                             "-of", "csv=p=0"});
  ZO_TRY(detail::add_probe_input(cmd, file));
  const auto out = ZO_TRY(side_reading(backend, cmd, "ffprobe"));
  std::optional<std::int64_t> held;
  if (!out) return held;
  // The seek lands before `from_us`. A packet the decode read starts before where it ended; its
  // end may lie past it, trimmed by the codec (Opus's and AAC's padding at a stream's end). One
  // that starts there, within the stamps' rounding (never more than half its own length: a last
  // packet may be a millisecond long), was not read. A packet flagged for discard is no sound.
  // pts_time,duration_time,size,pos,flags; a field ffprobe cannot tell is "N/A", side data may follow.
  detail::any_line(out->stdout_bytes, [&](std::string_view line) {
    const auto f = detail::csv_fields<5>(line);
    const auto pts = detail::parse_f64(f[0]);
    if (!pts || !std::isfinite(*pts) || f[4].find('D') != std::string_view::npos) return false;
    if (filled) {
      const auto size = detail::parse_unsigned(f[2]), pos = detail::parse_unsigned(f[3]);
      if (size && pos && *pos + *size > *filled) return false;
    }
    const auto duration = detail::parse_f64(f[1]);
    const std::int64_t at = detail::round_to_i64(*pts * 1e6);
    const std::int64_t slack =
        duration && std::isfinite(*duration) && *duration > 0
            ? std::min(kSlackUs, detail::round_to_i64(*duration * 1e6) / 2)
            : kSlackUs;
    if (at >= from_us - slack && (!until_us || at < *until_us)) held = at;
    return held.has_value();
  });
  return held;
}

Result<std::optional<HeldLastFrame>> held_last_frame(const ProbeRunner& backend,
                                                     const zo_contracts::MediaAsset& asset) {
  const std::int64_t end = ZO_TRY(video_stream_end_us(backend, asset));
  if (asset.info.kind != zo_contracts::MediaKind::video || end == INT64_MAX || end <= 0) return std::nullopt;
  const std::int64_t start = asset.info.start_time_us;
  // The latest picture packet listed from a seek to `from_us` on the source axis (none: the whole
  // file) on; none when none is listed, and the listing that fails tells nothing.
  auto last_from = [&](std::optional<std::int64_t> from_us) -> Result<std::optional<std::int64_t>> {
    std::optional<std::string> interval;
    if (from_us) interval = fmt::format("{}%", detail::secs6(zo_contracts::saturating_add(*from_us, start)));
    const auto listed = ZO_TRY(list_packets(backend, asset, interval, true));
    return listed ? listed->latest_us : std::nullopt;
  };
  // From a seek to the stream's end: the last key frame's packets on in an indexed file. A seek
  // there in a file without an index (FLV) lands past its packets: then from ever further back.
  std::optional<std::int64_t> last = ZO_TRY(last_from(end));
  for (std::int64_t back = kHeldLookBackUs; !last;
       back = zo_contracts::saturating_int64(__int128{back} * kHeldLookBackGrowth)) {
    const std::int64_t from = zo_contracts::saturating_sub(end, back);
    last = ZO_TRY(last_from(from > 0 ? std::optional<std::int64_t>(from) : std::nullopt));
    if (from <= 0) break;
  }
  if (!last) return std::nullopt;
  const std::int64_t frame = nominal_frame_us(asset.info);
  if (end <= zo_contracts::saturating_add(*last, frame + frame / 2)) return std::nullopt;
  // The fps filter ends the picture at the slot nearest the stream's end (its eof_action "round"):
  // a sound that ends a little after the last slot adds no frame.
  std::int64_t until = end;
  if (const auto& rate = asset.info.frame_rate; rate && rate->num > 0 && rate->den > 0) {
    const __int128 per_slot = __int128{rate->den} * 1'000'000;
    const __int128 slots = (__int128{end} * rate->num * 2 + per_slot) / (per_slot * 2);
    until = zo_contracts::saturating_int64(slots * per_slot / rate->num);
  }
  if (until <= *last) return std::nullopt;
  return HeldLastFrame{*last, until};
}

std::string held_last_frame_clones(const std::optional<HeldLastFrame>& held) {
  if (!held) return {};
  // tpad clones the last frame once the frames end, from where its decoder ends it (its own length
  // in MP4, a frame after it in Matroska); each clone is put back a whole number of frames at the
  // link's rate after that frame (its time and count kept in the expression's registers 1 and 0), so
  // that the clones are evenly spaced and the last, kept before the stream's end, lasts until it as
  // the encoder gives it one frame. A rate the link does not know leaves tpad's own times.
  return fmt::format(
      "tpad=stop_mode=clone:stop=-1,"
      "setpts='if(lte(T\\,{}+0.5/FRAME_RATE)+not(gt(FRAME_RATE\\,0))\\,st(1\\,PTS)+0*st(0\\,N)\\,"
      "ld(1)+(N-ld(0))/(FRAME_RATE*TB))',trim=end={},",
      detail::secs6(held->from_us), detail::secs6(held->until_us));
}

std::int64_t last_frame_end_us(const zo_contracts::MediaInfo& info, std::int64_t stream_end_us, std::int64_t last_us) {
  if (info.kind != zo_contracts::MediaKind::video) return INT64_MAX;
  return std::max(zo_contracts::saturating_add(last_us, nominal_frame_us(info)), stream_end_us);
}

std::string held_to_stream_end(std::int64_t until_us) {
  if (until_us <= 0 || until_us == INT64_MAX) return {};
  return fmt::format("tpad=stop_mode=clone:stop=-1,trim=end={},", detail::secs6(until_us));
}

std::optional<std::int64_t> decoded_end_by_last_gap_us(std::string_view log,
                                                       const std::optional<zo_contracts::Rational>& time_base) {
  std::vector<std::int64_t> times;
  detail::any_line(log, [&](std::string_view line) {
    if (auto t = showinfo_time_us(line, time_base)) times.push_back(*t);
    return false;
  });
  if (times.empty()) return std::nullopt;
  std::sort(times.begin(), times.end());
  const std::int64_t last = times.back();
  const std::int64_t length = times.size() > 1 ? zo_contracts::saturating_sub(last, times[times.size() - 2]) : 0;
  return zo_contracts::saturating_add(last, length);
}

}  // namespace zo_media
