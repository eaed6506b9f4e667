#include "zo_media/ffmpeg_backend.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "backend_util.hpp"
#include "byte_reading.hpp"
#include "end_signs.hpp"
#include "file_reading.hpp"
#include "filled_part.hpp"
#include "heif_still.hpp"
#include "stated_size.hpp"
#include "text_num.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/cores.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/ffmpeg_progress.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/image_codec.hpp"
#include "zo_media/photo_orientation.hpp"

namespace zo_media {

using zo_contracts::Result;
using zo_contracts::ToolError;
namespace json = zo_contracts::json;

namespace {

std::filesystem::path from_env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::filesystem::path(v) : std::filesystem::path(fallback);
}

// The major version of "ffmpeg version 5.1.9-0+deb12u1" (or "n7.0.1"); 0 when unreadable.
int major_version(std::string_view first_line) {
  constexpr std::string_view kPrefix = "ffmpeg version ";
  auto at = first_line.find(kPrefix);
  if (at == std::string_view::npos) return 0;
  std::string_view v = first_line.substr(at + kPrefix.size());
  if (!v.empty() && (v[0] == 'n' || v[0] == 'N')) v.remove_prefix(1);
  int major = 0;
  std::size_t i = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i < 4) major = major * 10 + (v[i++] - '0');
  return i == 0 ? 0 : major;
}

// A HEIF still this ffmpeg cannot read, from libheif's header alone: the shown size (its rotation,
// mirror and crop are applied when it is decoded, so it needs no rotation of its own) and what
// ffprobe reports for the decoded picture, a still image file read as one frame at 25 per second.
Result<ProbeResult> probe_heif(const std::filesystem::path& file) {
  auto header = ZO_TRY(detail::read_heif_header(file, "ffprobe"));
  if (header.width == 0 || header.height == 0) return std::unexpected(ToolError("unsupported_media", "无法读取素材尺寸"));
  ProbeResult out;
  auto& info = out.info;
  info.kind = zo_contracts::MediaKind::image;
  info.duration_us = 0;
  info.width = header.width;
  info.height = header.height;
  info.rotation_degrees = 0;
  info.video_codec = header.codec.value_or("unknown");
  info.frame_rate = zo_contracts::Rational{25, 1};
  info.time_base = zo_contracts::Rational{1, 25};
  info.start_time_us = 0;
  info.has_audio = false;
  return out;
}

// A JPEG photo as it is shown: the size and turn of its EXIF orientation (unless its stream gave a
// rotation of its own), and refused when its data is cut short. A picture this codec
// cannot read otherwise is left as ffprobe saw it.
Result<void> read_jpeg_photo(const std::filesystem::path& file, zo_contracts::MediaInfo& info) {
  // An open or a read that failed must not leave the photo unturned.
  const auto f = ZO_TRY(detail::open_bytes(file));
  if (!f) return {};
  const auto read = jpeg_orientation(f->get());
  if (!read) return std::unexpected(zo_basics::file_io_error(file, read.error()));
  const Orientation o = *read;
  if (info.rotation_degrees == 0) {
    info.rotation_degrees = orientation_rotation(o);
    if (orientation_swaps(o)) std::swap(info.width, info.height);
  }
  return detail::check_photo_data(file, f->get());
}

// Packets a listing reads at most (about 9 hours of picture and sound at 30 per second); a listing
// that reaches it tells nothing.
constexpr std::size_t kListedPackets = 1'000'000;

// The listing of every stream's packets from an input seek to `from_us` (none: from the file's
// start; a time past the end: in an indexed file from its last key frame on) to the end of the
// file, demuxed without decoding. None when ffprobe refuses the file or the listing reaches the
// bound; a listing that fails otherwise (side_reading) is the error. With `picture_only`, the packets
// of the picture stream `stream` alone, as the picture is read (its sound is read apart): a demuxer
// ends at the first packet of the streams it reads that lies past the file's end, and a fragmented
// MP4 cut within a fragment ends so at that fragment's start for all of them together.
Result<std::optional<PacketsTail>> listed_packets(const FfmpegBackend& backend, const std::filesystem::path& file,
                                                  std::optional<std::int64_t> from_us, std::uint64_t stream,
                                                  bool picture_only = false) {
  const std::string interval =
      fmt::format("{}%+#{}", from_us ? fmt::format("{:.6f}", double(*from_us) / 1e6) : "", kListedPackets);
  zo_basics::Command cmd(backend.ffprobe(), {"-v", "error", "-show_entries",
                                             "packet=stream_index,pts_time,dts_time,duration_time,flags",
                                             "-read_intervals", interval, "-of", "csv=p=0"});
  if (picture_only) cmd.add("-select_streams", std::to_string(stream));
  ZO_TRY(detail::add_probe_input(cmd, file));
  auto out = ZO_TRY(side_reading(backend, cmd, "ffprobe"));
  if (!out) return std::optional<PacketsTail>();
  PacketsTail tail = read_packets_tail(out->stdout_bytes, stream);
  if (tail.packets >= kListedPackets) return std::optional<PacketsTail>();
  return std::optional<PacketsTail>(std::move(tail));
}

using detail::kPastEndUs;

// The first listing of a search for the last key frame starts this far before the end, each next
// one four times as far.
constexpr std::int64_t kFirstListedUs = 4'000'000;
constexpr std::int64_t kListedGrowth = 4;
// A file whose every stream ends more than this before the length it states is cut short.
constexpr std::int64_t kCutShortUs = 500'000;
// Pictures decoded from the last key frame start this far before it, so that the seek lands before it.
constexpr std::int64_t kKeyLeadUs = 200'000;

// The latest end of the stream's packets whose bytes lie before `filled` (past it, a file whose
// copy set its full size first holds zeros, which its index lists as packets that decode to
// nothing); none when ffprobe refuses the file or lists none. Other failures: side_reading.
Result<std::optional<std::int64_t>> filled_packets_end(const FfmpegBackend& backend, const std::filesystem::path& file,
                                                       std::uint64_t stream, std::uint64_t filled) {
  zo_basics::Command cmd(backend.ffprobe(), {"-v", "error", "-select_streams", std::to_string(stream), "-show_entries",
                                             "packet=pts_time,duration_time,size,pos", "-of", "csv=p=0"});
  ZO_TRY(detail::add_probe_input(cmd, file));
  auto out = ZO_TRY(side_reading(backend, cmd, "ffprobe"));
  std::optional<std::int64_t> end;
  if (!out) return end;
  // pts_time,duration_time,size,pos; a field ffprobe cannot tell is "N/A".
  detail::any_line(out->stdout_bytes, [&](std::string_view line) {
    const auto f = detail::csv_fields<4>(line);
    const auto pts = detail::parse_f64(f[0]);
    const auto size = detail::parse_unsigned(f[2]), pos = detail::parse_unsigned(f[3]);
    if (!pts || !size || !pos || *pos + *size > filled) return false;
    const double shown = *pts + detail::parse_f64(f[1]).value_or(0.0);
    end = std::max(end.value_or(INT64_MIN), detail::round_to_i64(shown * 1e6));
    return false;
  });
  return end;
}

// The end of the picture's last frame on the file's axis, as ffmpeg shows it, at the cost of about
// one GOP: the packets from the picture's last key frame on are listed, from a seek before where the
// end is thought to be and from further back while the listing holds no key frame (a seek past the
// end of a file without an index, MPEG-PS or MPEG-TS, lands on its last packet and not on a key
// frame). Their latest end is the picture's end (a picture decoded before another may be shown
// after it: B-frames); where one of them carries no time (a PES packet where no picture starts),
// the pictures are decoded from that key frame. With a `stated` length, an end is read only where
// no stream's packets reach it. The last frame lasts until the latest end of a sound stream's packets
// where that is later. `past_end`: the listing from a seek past the end that the probe
// itself made, when it did, which stands for the first one here. A file whose copy set its full
// size first and has not filled it ends with its last packet before the zeros, whatever it states.
Result<std::optional<std::int64_t>> picture_end(const FfmpegBackend& backend, const std::filesystem::path& file,
                                                const EndHint& hint, const std::optional<PacketsTail>& past_end) {
  if (hint.presented) {
    const auto tail = past_end ? past_end : ZO_TRY(listed_packets(backend, file, kPastEndUs, hint.stream_index));
    return tail ? tail->picture_end_us : std::optional<std::int64_t>();
  }
  // Zeros where the copy has not filled it yet: its index lists packets there that hold nothing.
  if (hint.stated) {
    if (const auto filled = ZO_TRY(detail::zeros_from(file)))
      return filled_packets_end(backend, file, hint.stream_index, *filled);
  }
  // The probe's own listing shows a stated length reached: nothing more is read.
  if (hint.stated && hint.near_span_us && past_end && past_end->streams_end_us &&
      *past_end->streams_end_us >=
          zo_contracts::saturating_sub(zo_contracts::saturating_add(hint.start_us, *hint.near_span_us), kCutShortUs))
    return std::optional<std::int64_t>();
  // A file that holds every byte its header states (Matroska, FLV, ASF) is no copy cut short: the
  // length it states stands where its packets end before it (a held last frame that states no
  // length of its own).
  if (hint.stated && ZO_TRY(detail::holds_stated_size(file)) == true) return std::optional<std::int64_t>();
  std::optional<std::int64_t> near;
  if (hint.near_span_us) {
    near = zo_contracts::saturating_add(hint.start_us, *hint.near_span_us);
  } else {
    for (const auto from : {std::optional<std::int64_t>(kPastEndUs), std::optional<std::int64_t>()}) {
      const auto tail = from && past_end ? past_end : ZO_TRY(listed_packets(backend, file, from, hint.stream_index));
      if (tail && tail->picture_end_us) {
        near = tail->picture_end_us;
        break;
      }
    }
  }
  if (!near) return std::optional<std::int64_t>();
  std::optional<PacketsTail> tail;
  for (std::int64_t back = kFirstListedUs;; back = zo_contracts::saturating_int64(__int128{back} * kListedGrowth)) {
    const std::int64_t from = zo_contracts::saturating_sub(*near, back);
    const bool whole = from <= hint.start_us;
    // Where no sound holds the last frame, the picture is listed as it is read: by itself.
    tail = ZO_TRY(listed_packets(backend, file, whole ? std::nullopt : std::optional<std::int64_t>(from),
                                 hint.stream_index, hint.sound_streams.empty()));
    // A stated length that some stream's packets reach stands.
    if (hint.stated && tail && tail->streams_end_us &&
        *tail->streams_end_us >= zo_contracts::saturating_sub(*near, kCutShortUs))
      return std::optional<std::int64_t>();
    if ((tail && tail->last_key_us) || whole) break;
  }
  if (!tail) return std::optional<std::int64_t>();
  // The last frame stays on screen until the sound ends: nothing states an end of its own.
  auto shown_until = [&](std::optional<std::int64_t> picture) {
    for (const std::uint64_t sound : hint.sound_streams) {
      const auto it = tail->stream_ends_us.find(sound);
      if (picture && it != tail->stream_ends_us.end()) picture = std::max(*picture, it->second);
    }
    return picture;
  };
  if (!tail->last_key_us || !tail->untimed_after_key) return shown_until(tail->picture_end_us);
  const std::int64_t from = zo_contracts::saturating_sub(*tail->last_key_us, kKeyLeadUs);
  zo_basics::Command cmd(backend.ffmpeg(), {"-hide_banner", "-nostdin", "-nostats", "-v", "info", "-copyts"});
  // Sought on the file's own axis, every frame from the seek on kept.
  if (from > hint.start_us)
    cmd.add("-seek_timestamp", "1", "-noaccurate_seek", "-ss", fmt::format("{:.6f}", double(from) / 1e6));
  ZO_TRY(detail::add_input(cmd, file));
  cmd.add("-map", fmt::format("0:{}", hint.stream_index), "-an", "-sn", "-dn", "-vf", "showinfo=checksum=0", "-f",
          "null", "-");
  // A decode that fails for the file's own fault leaves the listing's end; one that fails otherwise
  // fails the probe.
  auto out = ZO_TRY(side_reading(backend, cmd, "ffmpeg"));
  if (!out) return shown_until(tail->picture_end_us);
  if (auto end = decoded_end_by_last_gap_us(out->stderr_bytes, hint.time_base)) return shown_until(end);
  return shown_until(tail->picture_end_us);
}

}  // namespace

FfmpegBackend::FfmpegBackend() : FfmpegBackend(ToolLimits{}) {}

FfmpegBackend::FfmpegBackend(ToolLimits limits)
    : FfmpegBackend(from_env("ZORVANE_FFMPEG", "ffmpeg"), from_env("ZORVANE_FFPROBE", "ffprobe"), limits) {}

std::chrono::milliseconds ToolLimits::pass_limit(std::int64_t duration_us) const {
  using ms = std::chrono::milliseconds;
  constexpr auto kMax = std::numeric_limits<ms::rep>::max();
  const ms::rep seconds = duration_us > 0 ? (duration_us + 999'999) / 1'000'000 : 0;
  const ms::rep per = per_media_second.count();
  if (per > 0 && seconds > (kMax - pass.count()) / per) return ms(kMax);
  return pass + ms(seconds * per);
}

FfmpegBackend::FfmpegBackend(std::filesystem::path ffmpeg, std::filesystem::path ffprobe, ToolLimits limits)
    : ffmpeg_(std::move(ffmpeg)),
      ffprobe_(std::move(ffprobe)),
      renderer_(std::make_shared<RendererSlot>()),
      stop_(std::make_shared<std::atomic<bool>>(false)),
      limits_(limits) {}

Result<std::string> FfmpegBackend::version() const {
  // Asked once per program and process (every analysis document records it); a failed query is
  // not remembered.
  static std::mutex mutex;
  static std::map<std::string, std::string> known;
  std::string key = ffmpeg_.string();
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  auto out = ZO_TRY(run(zo_basics::Command(ffmpeg_, {"-version"}), "ffmpeg version"));
  std::string text = zo_basics::lossy_utf8(out.stdout_bytes);
  std::string line = "unknown";
  if (!text.empty()) {
    line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  std::lock_guard lock(mutex);
  known.emplace(key, line);
  return line;
}

ToolFeatures FfmpegBackend::features() const {
  static std::mutex mutex;
  static std::map<std::string, ToolFeatures> known;
  std::string key = ffmpeg_.string();
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  ToolFeatures f;
  auto v = version();
  if (v) {
    int major = major_version(*v);
    f.option_files = major >= 7;
    f.stream_groups = major >= 7;
    f.heif_demuxer = major >= 7;
  }
  std::lock_guard lock(mutex);
  // A failed query is not remembered: the next call asks again.
  if (v) known.emplace(key, f);
  return f;
}

Result<void> FfmpegBackend::check_stopped() const {
  if (stop_->load(std::memory_order_acquire)) return std::unexpected(cancelled());
  return {};
}

// A file can hold a child for ever (a read that blocks, a stream that never ends): every child of
// the backend ends at its run's stop and at its limit.
Result<zo_basics::ToolOutput> FfmpegBackend::run(const zo_basics::Command& cmd, std::string_view label) const {
  return run_stoppable(cmd, label);
}

Result<zo_basics::ToolOutput> FfmpegBackend::run_stoppable(const zo_basics::Command& cmd, std::string_view label) const {
  return run_tool_watched(cmd, label, read_watch());
}

zo_basics::RunWatch FfmpegBackend::read_watch() const {
  zo_basics::RunWatch watch;
  watch.stop = stop_.get();
  watch.time_limit = limits_.read;
  return watch;
}

Result<zo_basics::ToolOutput> FfmpegBackend::run(const zo_basics::Command& cmd, std::string_view label,
                                                 std::int64_t duration_us,
                                                 const zo_contracts::ProgressSink& progress) const {
  return run_stoppable(cmd, label, duration_us, progress);
}

Result<zo_basics::ToolOutput> FfmpegBackend::run_stoppable(const zo_basics::Command& cmd, std::string_view label,
                                                           std::int64_t duration_us,
                                                           const zo_contracts::ProgressSink& progress) const {
  return run_ffmpeg_reporting(cmd, label, duration_us, progress, stop_.get(), limits_.pass_limit(duration_us));
}

// ---------------------------------------------------------------------------------------------
// Probing

Result<std::optional<TileGrid>> FfmpegBackend::tile_grid(const std::filesystem::path& file) const {
  // Without stream groups a still is read from its first video stream.
  if (!features().stream_groups) return std::optional<TileGrid>();
  zo_basics::Command cmd(ffprobe_, {"-v", "error", "-show_stream_groups", "-of", "json"});
  ZO_TRY(detail::add_probe_input(cmd, file));
  auto out = ZO_TRY(run(cmd, "ffprobe"));
  auto root = json::parse_value(out.stdout_bytes);
  if (!root) return std::unexpected(answer_error("ffprobe", file, root.error()));
  return tile_grid_from_json(*root);
}

namespace {

// ffprobe's streams and format of the file; with `listing`, also its packets from a seek past its
// end (from the last key frame on in an indexed file): what the check of a video's stated length
// needs, read in the same run.
Result<zo_basics::Command> probe_command(const FfmpegBackend& backend, const std::filesystem::path& file,
                                         bool listing) {
  zo_basics::Command cmd(backend.ffprobe(), {"-v", "error", "-show_streams", "-show_format"});
  if (listing)
    cmd.add("-show_entries", std::string(detail::kPastEndEntries), "-read_intervals", detail::past_end_interval());
  cmd.add("-of", "json");
  ZO_TRY(detail::add_probe_input(cmd, file));
  return cmd;
}

// ffprobe's answer, with the listing when `listed`. A file that cannot seek fails such a run with
// ffprobe's own words on the interval, and is probed again without the listing (`listed` then false).
Result<json::Value> run_probe(const FfmpegBackend& backend, const std::filesystem::path& file, bool& listed) {
  auto ran = backend.run(ZO_TRY(probe_command(backend, file, listed)), "ffprobe");
  if (!ran && listed && ran.error().details &&
      ran.error().details->find(detail::kIntervalRefused) != std::string::npos) {
    listed = false;
    ran = backend.run(ZO_TRY(probe_command(backend, file, false)), "ffprobe");
  }
  if (!ran) return std::unexpected(detail::not_media_if_refused(file, std::move(ran).error()));
  auto out = std::move(*ran);
  auto root = json::parse_value(out.stdout_bytes);
  if (!root) return std::unexpected(answer_error("ffprobe", file, root.error()));
  return std::move(*root);
}

}  // namespace

Result<ProbeResult> FfmpegBackend::probe_media(const std::filesystem::path& file) const {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    return std::unexpected(ToolError("source_missing", "素材文件不存在").with_details(file.string()));
  }
  // Whatever it is named, and before a reader takes the first picture of one for a still.
  if (const auto animated = ZO_TRY(detail::animated_picture(file)))
    return std::unexpected(detail::animated_picture_refusal(file, *animated));
  bool still = is_still_image(file);
  if (still && detail::is_heif_path(file) && !features().heif_demuxer) {
    auto heif = ZO_TRY(probe_heif(file));
    heif.info.probe_rule = kProbeRule;
    return heif;
  }
  // Taken before the read, so that a file changed meanwhile is not remembered as read.
  std::optional<detail::ReadingKey> key;
  if (!still) key = detail::reading_key(*this, file);
  // A video's probe also lists its packets past its end.
  bool listed = !still;
  json::Value root = ZO_TRY(run_probe(*this, file, listed));
  const std::optional<PacketsTail> past_end = listed ? detail::take_past_end(root) : std::nullopt;
  // Two recordings joined by `cat`: ffmpeg plays the second on after the first by mending its
  // stamps, but its seeks and trims read the stamps as the file holds them, so no time of the
  // second recording can be reached; nor is a programme that begins part way read at all.
  if (const json::Value* format = root.find("format"); !still && format) {
    const json::Value* name = format->find("format_name");
    if (name && name->is_string() && estimated_stream_durations(name->as_string())) {
      if (auto joined = ZO_TRY(detail::joined_recordings(file, name->as_string() == "mpegts")))
        return std::unexpected(ToolError("unsupported_media", "视频由两段录像接成，请分开后再导入")
                                   .with_details(fmt::format("{}: {}", file.string(), *joined)));
    }
  }
  // Where the last frame shown ends, as the end of a length summed in decode order is checked.
  std::optional<std::int64_t> shown_end;
  auto probed = ZO_TRY(probe_from_json(
      root, still, [&] { return tile_grid(file); },
      [&](const EndHint& hint) {
        auto end = picture_end(*this, file, hint, past_end);
        if (end && hint.presented) shown_end = *end;
        return end;
      }));
  // A vector picture, however it is named, as ffmpeg reads it.
  if (probed.info.video_codec == "svg") return std::unexpected(detail::vector_picture_refusal(file));
  if (still && probed.info.video_codec == "mjpeg") ZO_TRY(read_jpeg_photo(file, probed.info));
  // The format's own sign of its end, where the lengths it states say nothing of it.
  if (!still && !probed.cut_short) probed.cut_short = ZO_TRY(detail::lacks_its_end(file));
  // The seeks, the deinterlacer and the tone map read the same answer.
  if (const json::Value* picture = picture_stream(root); key && picture)
    detail::remember_file_reading(*this, std::move(*key), file, root, *picture, shown_end);
  probed.info.probe_rule = kProbeRule;
  return probed;
}

Result<zo_contracts::MediaInfo> FfmpegBackend::probe(const std::filesystem::path& file) const {
  auto r = ZO_TRY(probe_media(file));
  return std::move(r.info);
}

Result<zo_contracts::CaptureProbe> FfmpegBackend::probe_capture(const std::filesystem::path& file) const {
  auto r = ZO_TRY(probe_media(file));
  zo_contracts::CaptureProbe out;
  out.info = std::move(r.info);
  out.cut_short = r.cut_short;
  out.content_identifier = std::move(r.content_identifier);
  if (r.capture) {
    out.capture_time = r.capture->wall_clock;
    out.location = r.capture->location;
  }
  return out;
}

std::size_t FfmpegBackend::concurrent_trims() const {
  return std::clamp<std::size_t>(zo_basics::usable_cores() / 3, 1, 4);
}

}  // namespace zo_media
