// A clip whose frames the renderer would hand on unchanged, trimmed and encoded by one ffmpeg
// process: the same frames at the same times as the rendered path, without the raw frames crossing
// two pipes and the renderer.
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "backend_util.hpp"
#include "colour.hpp"
#include "render_direct.hpp"
#include "text_num.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/leading_filters.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/ffmpeg_input.hpp"
#include "zo_media/ffmpeg_progress.hpp"
#include "zo_media/frame_pipes.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/render_media.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_media/seek.hpp"

namespace zo_media::render {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

// Codecs whose decoded pictures carry no alpha, so the renderer's premultiplying leaves them as
// they are.
constexpr std::array<std::string_view, 7> kOpaqueCodecs = {"h264", "hevc", "mpeg4", "mpeg2video", "av1", "vp8", "vp9"};

// The picture chain. The frames are put on the source axis and cut at the range's end as the
// decoder does, the last one held within the range to the stream's length as the import read it
// (held_to_stream_end; the check after the run tells a held last frame from a file cut short),
// placed on the output's frames as the render loop places them (slot_frames: each output frame
// shows the latest frame less than half an output frame after its time), the last one held after
// the range, and converted as the decoder and the encoder would convert them (from
// `colour` to the output's, with its colour tags, no aspect ratio). The frames come from where the
// seek lands, so that a clip whose in-point lies inside a pause opens on the frame on screen there;
// those that later frames replace before the in-point are dropped before any conversion. An
// interlaced source is deinterlaced and an HDR one tone-mapped first, by `leading` (the filter
// of the trim's LeadingFilters: the deinterlacer and the colour chain), as the decoder does.
std::string picture_chain(const zo_contracts::MediaInfo& info, const zo_contracts::Clip& clip,
                          const zo_contracts::RenderProfile& profile, std::int64_t frames,
                          const zo_render::timing::SourceGrid& grid, std::string_view leading,
                          std::string_view colour) {
  const detail::OutputColour out = detail::output_colour(profile.width, profile.height);
  return fmt::format("[0:v:0]{}", leading) +
         fmt::format(
             "setpts={},{}trim=end={},showinfo=checksum=0,{}{},"
             "scale={}:{}{}:{},format=yuv420p,"
             "tpad=stop_mode=clone:stop=-1,trim=end_frame={},{},setsar=0[v]",
             zo_media::start_shift(info), kReadFrames, detail::secs6(clip.source_out_us),
             held_to_stream_end(std::min(info.duration_us, clip.source_out_us)),
             slot_frames(clip.source_in_us, profile.frame_rate.num, profile.frame_rate.den, grid), profile.width,
             profile.height, colour, detail::to_output(out), frames, detail::output_tags_filter(out));
}

Result<std::vector<std::string>> direct_args(const zo_contracts::MediaAsset& asset, const zo_contracts::Clip& clip,
                                             const EncodeJob& job, std::int64_t frames,
                                             const zo_render::timing::SourceGrid& grid, std::string_view leading,
                                             std::string_view colour, const fs::path& output_path) {
  zo_basics::Command cmd;
  cmd.add("-hide_banner", "-nostdin", "-y", "-nostats", "-v", "info", "-copyts");
  if (const std::int64_t seek = job.seek_us.value_or(clip.source_in_us); seek >= 1)
    cmd.add("-noaccurate_seek", "-ss", detail::secs6(seek));
  // The picture's graph is set up once: set up again where the picture changes size part way, its
  // fps would fill from 0 again and its frame count start over, and the clip come out a frame long.
  // Only the scale sees the size, and it follows a change itself; a deinterlacer does not.
  if (leading.empty()) cmd.add("-reinit_filter", "0");
  ZO_TRY(detail::add_input(cmd, fs::path(asset.source_path)));
  // The sound from an input and a filter graph of its own, as the encoder reads it: a change of the
  // picture's size part way sets up the picture's graph again, never the sound's.
  ZO_TRY(add_sound_input(cmd, job));
  cmd.add("-filter_complex", picture_chain(asset.info, clip, job.profile, frames, grid, leading, colour), "-map", "[v]",
          "-map", "1:a:0", "-af", sound_chain(job), "-t", detail::secs6(job.duration_us));
  h264_output_args(cmd, job.profile);
  cmd.arg(ZO_TRY(detail::ff_path(output_path)));
  return std::move(cmd.args);
}

// A clip's decode may end this many of the source's frames before the clip does (a last frame whose
// own length is not known, the rounding of either end); more is a file cut short. Without a
// frame rate, this long.
constexpr std::int64_t kClipShortFrames = 2;
constexpr std::int64_t kClipShortUs = 100'000;

// The time of the last "showinfo" line of the log's kept end that is not one of kReadFrames's, or
// the latest time of those that are.
std::optional<std::int64_t> last_logged(std::string_view log, const std::optional<zo_contracts::Rational>& tb,
                                        bool read_frames) {
  // A cut end starts within a line.
  if (log.size() >= kLogTail) log.remove_prefix(std::min(log.size(), log.find('\n') + 1));
  std::optional<std::int64_t> last;
  detail::any_line(log, [&](std::string_view line) {
    if (is_read_frame_line(line) == read_frames)
      if (auto t = showinfo_time_us(line, tb)) last = read_frames ? std::max(last.value_or(*t), *t) : *t;
    return false;
  });
  return last;
}

}  // namespace

std::optional<std::int64_t> last_frame_time(std::string_view log, const std::optional<zo_contracts::Rational>& tb) {
  return last_logged(log, tb, false);
}

std::optional<std::int64_t> read_until_time(std::string_view log, const std::optional<zo_contracts::Rational>& tb) {
  return last_logged(log, tb, true);
}

bool draws_as_is(const zo_contracts::MediaAsset& asset, const zo_contracts::Clip& clip,
                 const zo_contracts::RenderProfile& profile) {
  const auto& info = asset.info;
  if (info.kind != zo_contracts::MediaKind::video || clip.image_duration_us || clip.retime) return false;
  // At its display size: a source of non-square pixels is drawn at that shape.
  const zo_contracts::DisplaySize shown = zo_contracts::display_size(info);
  if (shown.width != profile.width || shown.height != profile.height || info.rotation_degrees != 0) return false;
  if (!info.frame_rate || info.frame_rate->den == 0 || profile.frame_rate.den == 0) return false;
  // The same rate, whatever its terms.
  if (static_cast<__int128>(info.frame_rate->num) * profile.frame_rate.den !=
      static_cast<__int128>(profile.frame_rate.num) * info.frame_rate->den)
    return false;
  bool opaque = false;
  for (std::string_view codec : kOpaqueCodecs) opaque = opaque || info.video_codec == codec;
  return opaque;
}

Result<bool> trim_as_is(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                        const zo_contracts::Clip& clip, const EncodeJob& job, std::int64_t frames,
                        const zo_render::timing::SourceGrid& grid, const LeadingFilters& leading,
                        const zo_contracts::ProgressSink& progress) {
  detail::StagedOutput staged(job.output);
  const std::string colour = ZO_TRY(detail::source_colour(backend, fs::path(asset.source_path), false));
  // The sound placed by its stamps, as the encoder of the other path places it.
  std::optional<detail::PlacedSound> sound;
  EncodeJob placed = job;
  if (job.audio == EncoderAudio::source) {
    sound.emplace(ZO_TRY(detail::place_sound(backend, job)));
    placed.placed_sound = sound->file();
  }
  zo_basics::Command cmd(backend.ffmpeg(),
                         ZO_TRY(direct_args(asset, clip, placed, frames, grid, leading.filter, colour, staged.temp())));
  zo_basics::RunWatch watch;
  watch.stop = backend.stop().get();
  watch.time_limit = backend.limits().pass_limit(job.duration_us);
  watch.stderr_keep = kLogTail;
  watch.stderr_tail = true;
  // ffmpeg's own report of the clip written so far, on its standard output (the clip goes to a file).
  std::optional<FfmpegProgress> reader;
  if (progress) {
    report_progress_to(cmd, "pipe:1");
    reader.emplace(job.duration_us, progress);
    watch.stdout_keep = 0;
    watch.on_stdout = [&reader](std::string_view piece) { reader->feed(piece); };
  }
  zo_basics::WatchedOutput out = ZO_TRY(zo_media::run_watched(cmd, "ffmpeg", watch));
  // A write that failed (said in its log, or its end by SIGXFSZ past the file size limit) is named
  // here; any other failure, or a range without a frame, is left to the rendered path, which names it.
  if (names_write_error(out.stderr_bytes) || (out.signaled && out.signal == SIGXFSZ))
    return std::unexpected(*child_failure(cmd, "ffmpeg", out));
  // A clip that outlived its limit would outlive it again on the rendered path.
  if (out.timed_out) return std::unexpected(*child_failure(cmd, "ffmpeg", out, true));
  // A read of the source that failed ended ffmpeg's input early, and would again.
  if (read_error_file(cmd, out.stderr_bytes))
    return std::unexpected(naming_source(asset, std::unexpected(*child_failure(cmd, "ffmpeg", out))).error());
  if (!out.success()) return false;
  // The frames before the range only stand for a frame the in-point is inside of (a pause, a held
  // last frame): when the last of them ends before the in-point, the range holds no picture.
  const auto last = last_frame_time(out.stderr_bytes, asset.info.time_base);
  const auto read_until = read_until_time(out.stderr_bytes, asset.info.time_base);
  const std::string what = fmt::format("clip {}", clip.id);
  if (!last || (*last < decode_from_us(asset.info, clip.source_in_us) &&
                ZO_TRY(decoded_until_us(backend, asset, clip.source_in_us, clip.source_out_us, what, *last,
                                        read_until)) <= clip.source_in_us))
    return false;
  ZO_TRY(check_covered(backend, asset, clip, *last, read_until));
  ZO_TRY(staged.commit());
  return true;
}

// A failure to read or draw the source's picture, with the asset and its file named before the
// details; a stop passes as it is.
Result<void> naming_source(const zo_contracts::MediaAsset& asset, Result<void> r) {
  if (r || r.error().code == "cancelled") return r;
  ToolError e = std::move(r).error();
  const std::string named = source_named(asset);
  e.details = e.details ? named + ": " + *e.details : named;
  return std::unexpected(std::move(e));
}

std::string source_named(const zo_contracts::MediaAsset& asset) {
  return fmt::format("asset {} ({})", asset.id, asset.source_path);
}

// Once the decoder has ended on the frame at `last_us`: that frame is on screen until the next
// frame its decoder read past the range, else until the video stream's own end (last_frame_end_us:
// a held last frame lasts to it) when the file holds no picture after it (decoded_stream_end_us).
// A video whose frames stop short of the clip's range by more than a frame or two past that is a
// cut-off file or a reading that stopped short, so the clip fails instead of holding that frame to
// its end. The shortfall of a file is confirmed against the video stream's own length as the file
// states it, which a longer sound does not stretch.
Result<void> check_covered(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                           const zo_contracts::Clip& clip, std::int64_t last_us,
                           std::optional<std::int64_t> read_until_us) {
  return check_reaches(backend, asset, clip.source_in_us, clip.source_out_us, fmt::format("clip {}", clip.id), last_us,
                       read_until_us);
}

namespace {

ToolError stopped_short(std::string_view what, std::int64_t in, std::int64_t decoded_end, std::int64_t out) {
  return decode_stopped_short(fmt::format("{}: decoded {}–{} s of {}–{} s", what, detail::secs6(in),
                                          detail::secs6(decoded_end), detail::secs6(in), detail::secs6(out)));
}

}  // namespace

Result<std::int64_t> decoded_until_us(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                      std::int64_t in, std::int64_t out, std::string_view what, std::int64_t last_us,
                                      std::optional<std::int64_t> read_until_us) {
  auto end = decoded_stream_end_us(backend, asset, last_us, out, read_until_us);
  if (end && !end->unread_us) return last_frame_end_us(asset.info, end->end_us, last_us);
  ToolError e = end ? stopped_short(what, in, zo_contracts::saturating_add(last_us, nominal_frame_us(asset.info)), out)
                    : std::move(end).error();
  return std::unexpected(naming_source(asset, std::unexpected(std::move(e))).error());
}

Result<void> check_reaches(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset, std::int64_t in,
                           std::int64_t out, std::string_view what, std::int64_t last_us,
                           std::optional<std::int64_t> read_until_us) {
  if (asset.info.kind != zo_contracts::MediaKind::video) return {};
  const std::int64_t frame = nominal_frame_us(asset.info);
  std::int64_t decoded_end = zo_contracts::saturating_add(last_us, frame);
  const std::int64_t margin = frame > 0 ? zo_contracts::saturating_int64(__int128{frame} * kClipShortFrames) : kClipShortUs;
  auto short_of = [&](std::int64_t end) { return zo_contracts::saturating_sub(end, decoded_end) > margin; };
  if (!short_of(out)) return {};
  decoded_end = ZO_TRY(decoded_until_us(backend, asset, in, out, what, last_us, read_until_us));
  if (!short_of(out)) return {};
  const auto own = ZO_TRY(video_stream_duration_us(backend, fs::path(asset.source_path)));
  if (!own || !short_of(std::min(out, *own))) return {};
  return naming_source(asset, std::unexpected(stopped_short(what, in, decoded_end, out)));
}

}  // namespace zo_media::render
