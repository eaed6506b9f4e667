// Proxies, assembly of cut pieces and the music under a video or alone.

#include <algorithm>
#include <cmath>

#include "backend_util.hpp"
#include "colour.hpp"
#include "heif_still.hpp"
#include "render_direct.hpp"
#include "still_colour.hpp"
#include "text_num.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/render_profile_ext.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/leading_filters.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/ffmpeg_progress.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/render_media.hpp"
#include "zo_media/square_pixels.hpp"

namespace zo_media {

using zo_contracts::Result;
using zo_contracts::ToolError;
namespace fs = std::filesystem;
namespace json = zo_contracts::json;

namespace {

// The shortest text that reads back as the same number: -6.0 is "-6", 2.5 is "2.5".
std::string shortest(double v) { return fmt::format("{}", v); }

// A decimal text or a non-negative JSON integer.
std::optional<std::uint64_t> count_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == json::Value::Kind::u64) return v->as_u64();
  if (v->is_string()) {
    const auto& s = v->as_string();
    if (s.empty() || s[0] == '+') return std::nullopt;
    return detail::parse_unsigned(s);
  }
  return std::nullopt;
}

}  // namespace

void h264_output_args(zo_basics::Command& cmd, const zo_contracts::RenderProfile& profile) {
  cmd.add("-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "48000",
          "-ac", "2", "-video_track_timescale", "90000", "-movflags", "+faststart", "-r",
          fmt::format("{}/{}", profile.frame_rate.num, profile.frame_rate.den));
  // What the picture holds, as the pictures fed to it were converted (colour.hpp).
  detail::output_tag_args(cmd, detail::output_colour(profile.width, profile.height));
}

Result<std::string> bgm_filter(std::string_view label, const zo_contracts::bgm::BgmClip& clip, std::int64_t duration_us) {
  // Every number in the chain is ours and typed; the gain is the one value that could be unprintable.
  if (!std::isfinite(clip.gain_db) || clip.gain_db < -60.0 || clip.gain_db > 12.0)
    return std::unexpected(ToolError("invalid_bgm", "音量增益需在 -60 到 +12 dB 之间"));
  std::int64_t d = duration_us;
  // The fades belong to the music, which ends before the output does when the song is shorter.
  const std::int64_t music_end = std::clamp<std::int64_t>(zo_contracts::saturating_sub(clip.out_us, clip.in_us), 0, d);
  std::int64_t fade_in = std::min(music_end, clip.fade_in_us);
  std::int64_t fade_out = std::min(music_end, clip.fade_out_us);
  std::int64_t out_start = std::max<std::int64_t>(music_end - fade_out, 0);
  std::string chain = fmt::format("[{}]atrim=start=0:end={},aresample=48000,volume={}dB,apad,atrim=end={}", label,
                                  detail::secs6(zo_contracts::saturating_sub(clip.out_us, clip.in_us)),
                                  shortest(clip.gain_db), detail::secs6(d));
  // afade reads d=0 as "not given" and fades for a second: a zero fade has no stage at all.
  if (fade_in > 0) chain += fmt::format(",afade=t=in:st=0:d={}", detail::secs6(fade_in));
  if (fade_out > 0) chain += fmt::format(",afade=t=out:st={}:d={}", detail::secs6(out_start), detail::secs6(fade_out));
  chain += "[song]";
  return chain;
}

Result<zo_contracts::ProxyReference> FfmpegBackend::create_proxy(const zo_contracts::MediaAsset& asset,
                                                                 const fs::path& target,
                                                                 const zo_contracts::ProgressSink& progress) const {
  ZO_TRY(detail::create_parent(target));
  fs::path source(asset.source_path);
  detail::StagedOutput staged(target);
  std::int64_t duration_us = asset.info.duration_us;
  zo_basics::Command cmd(ffmpeg_);
  // A video's decoded frames are logged (showinfo, at "info").
  detail::common_args(cmd, asset.info.kind == zo_contracts::MediaKind::image ? "error" : "info");
  if (asset.info.kind == zo_contracts::MediaKind::image) {
    std::optional<detail::HeifPicture> heif;
    fs::path input = source;
    if (detail::is_heif_path(source) && !features().heif_demuxer) {
      heif.emplace(ZO_TRY(detail::HeifPicture::decode(source, "ffmpeg image proxy")));
      input = heif->path();
    }
    ZO_TRY(detail::add_input(cmd, input));
    // In sRGB, converted from the colour the photo states.
    const auto colour = ZO_TRY(detail::StillColourStage::of(source));
    if (!colour.filter.empty()) {
      std::string filter = colour.filter;
      filter.pop_back();
      cmd.add("-vf", filter);
    }
    cmd.add("-frames:v", "1");
    ZO_TRY(detail::add_picture_output(cmd, staged.temp()));
    ZO_TRY(run(cmd, "ffmpeg image proxy"));
  } else {
    std::string s = detail::secs6(asset.info.start_time_us);
    const LeadingFilters leading = ZO_TRY(leading_filters_for(*this, asset));
    cmd.add("-nostats", "-copyts");
    ZO_TRY(detail::add_input(cmd, source));
    // The sound placed by its stamps, with the stream's start at 0 (detail::PlacedSound).
    std::string sound = "0:a:0?";
    std::optional<detail::PlacedSound> placed;
    if (asset.info.has_audio) {
      placed.emplace(ZO_TRY(detail::PlacedSound::make(*this, source, render::source_named(asset), target,
                                                      asset.info.start_time_us, std::nullopt, std::nullopt)));
      ZO_TRY(detail::add_sound_input(cmd, placed->file()));
      sound = "1:a:0?";
    }
    // Read with the source's own matrix, written and tagged in the colour of the proxy's size.
    const zo_contracts::DisplaySize shown = zo_contracts::display_size(asset.info);
    const detail::OutputColour colour = detail::output_colour(shown.width & ~1u, shown.height & ~1u);
    // A held last frame stays on screen to the stream's end, as long as the record says the proxy is.
    const std::string held = held_last_frame_clones(ZO_TRY(held_last_frame(*this, asset)));
    // Frames that go back (pieces joined with overlapping stamps) are dropped, so that those after
    // them keep their own times.
    // No B-frames: an MP4 track's length is the sum of its frames' steps in decode order, which
    // B-frames shift by whole frames, so a proxy whose last frames stand apart (a pause just before
    // its end) would state itself short.
    cmd.add("-map", "0:v:0", "-map", sound, "-vf",
            fmt::format("{}setpts=PTS-{}/TB,showinfo=checksum=0,{}{}{}scale=trunc(iw/2)*2:trunc(ih/2)*2{}:{}",
                        leading.filter, s, kLaterFramesOnly, held, square_pixels(asset.info),
                        ZO_TRY(detail::source_colour(*this, source, false)), detail::to_output(colour)),
            "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-bf", "0", "-pix_fmt", "yuv420p", "-fps_mode",
            "vfr", "-c:a", "aac", "-af", "atrim=start=0", "-movflags", "+faststart");
    detail::output_tag_args(cmd, colour);
    cmd.arg(ZO_TRY(detail::ff_path(staged.temp())));
    // The decoded frames logged before the held last frame's clones, the log's end kept.
    const auto out = ZO_TRY(run_ffmpeg_reporting(cmd, "ffmpeg proxy", asset.info.duration_us, progress, stop_.get(),
                                                 limits_.pass_limit(asset.info.duration_us), render::kLogTail));
    auto made = probe_media(staged.temp());
    // A decode that ended before the source's end is a read cut short, not a shorter proxy.
    if (asset.info.kind == zo_contracts::MediaKind::video) {
      auto last = render::last_frame_time(out.stderr_bytes, asset.info.time_base);
      // A log whose kept end holds only the decoder's complaints (a tail of zeros where the copy
      // has not filled the file, each packet refused) names no frame: the proxy's own last frame
      // is how far the decoder read.
      if (!last && made && made->info.duration_us > 0)
        last = zo_contracts::saturating_sub(made->info.duration_us, nominal_frame_us(asset.info));
      // Its frames are logged before any cut: the last of them is how far its decoder read.
      ZO_TRY(render::check_reaches(*this, asset, 0, asset.info.duration_us, "proxy",
                                   last.value_or(-nominal_frame_us(asset.info)), last));
    }
    // The record states the proxy's own length, which a source that ended early makes short.
    duration_us = ZO_TRY(std::move(made)).info.duration_us;
  }
  ZO_TRY(staged.commit());
  return zo_contracts::ProxyReference{target.string(), 0, duration_us};
}

Result<void> FfmpegBackend::assemble_video(const std::vector<zo_contracts::VideoSegment>& segments,
                                           const zo_contracts::RenderProfile& output, const fs::path& target,
                                           const zo_contracts::ProgressSink& progress) const {
  ZO_TRY(zo_basics::validate(output));
  if (segments.empty()) return std::unexpected(ToolError("empty_timeline", "时间线没有镜头"));
  ZO_TRY(detail::create_parent(target));
  zo_basics::Command cmd(ffmpeg_);
  detail::common_args(cmd, "error");
  std::string graph, labels;
  std::int64_t total_us = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    ZO_TRY(detail::add_input(cmd, segments[i].path));
    total_us = zo_contracts::saturating_add(total_us, std::max<std::int64_t>(segments[i].duration_us, 0));
    graph += fmt::format("[{0}:v:0]setpts=PTS-STARTPTS[v{0}];[{0}:a:0]atrim=duration={1},asetpts=PTS-STARTPTS[a{0}];", i,
                         detail::secs6(segments[i].duration_us));
    labels += fmt::format("[v{0}][a{0}]", i);
  }
  graph += labels + fmt::format("concat=n={}:v=1:a=1[v][a]", segments.size());
  detail::StagedOutput staged(target);
  // Each clip's sound where its stamps put it: where the clip's source changed part way, the sound
  // after the change is stamped with the source's own times, and the samples before it may fall a
  // little short of them (a gap in the source, what ffmpeg's filters held when it set them up
  // again); ffmpeg fills such a gap with silence, and drops what overlaps, once it is past 10 ms
  // (the clip's own stamps are exact).
  cmd.add("-async", "1", "-adrift_threshold", "0.01");
  cmd.add("-filter_complex", graph, "-map", "[v]", "-map", "[a]");
  h264_output_args(cmd, output);
  cmd.arg(ZO_TRY(detail::ff_path(staged.temp())));
  ZO_TRY(run_stoppable(cmd, "ffmpeg assemble video", total_us, progress));
  return staged.commit();
}

Result<void> FfmpegBackend::mix_bgm(const fs::path& video, const fs::path& song, const zo_contracts::bgm::BgmClip& bgm,
                                    bool original_audio_muted, const fs::path& target,
                                    const zo_contracts::ProgressSink& progress) const {
  ZO_TRY(detail::create_parent(target));
  auto probed = ZO_TRY(probe_media(video));
  std::int64_t d = probed.info.duration_us;
  std::string graph = ZO_TRY(bgm_filter("1:a", bgm, d));
  // A video without a sound of its own gets the song alone instead of a graph with no input.
  bool keep_own = !original_audio_muted && probed.info.has_audio;
  std::string mapped = "[song]";
  if (keep_own) {
    // The own sound made exactly as long as the picture, as the song is: amix ends short otherwise
    // when the own sound runs a little past the song.
    graph += fmt::format(
        ";[0:a]aresample=48000,apad,atrim=end={}[own];"
        "[own][song]amix=inputs=2:duration=first:normalize=0:dropout_transition=0[mix]",
        detail::secs6(d));
    mapped = "[mix]";
  }
  detail::StagedOutput staged(target);
  zo_basics::Command cmd(ffmpeg_);
  detail::common_args(cmd, "error");
  // Each input on its own stamps: the song's placed from 0.
  cmd.arg("-copyts");
  ZO_TRY(detail::add_input(cmd, video));
  const detail::PlacedSound placed =
      ZO_TRY(detail::PlacedSound::make(*this, song, zo_basics::lossy_utf8(song.native()), target, bgm.in_us,
                                       std::nullopt, zo_contracts::saturating_sub(bgm.out_us, bgm.in_us)));
  ZO_TRY(detail::add_sound_input(cmd, placed.file()));
  cmd.add("-filter_complex", graph, "-map", "0:v:0", "-map", mapped, "-c:v", "copy", "-c:a", "aac", "-b:a", "192k",
          "-ar", "48000", "-ac", "2", "-t", detail::secs6(d), "-movflags", "+faststart");
  cmd.arg(ZO_TRY(detail::ff_path(staged.temp())));
  ZO_TRY(run_stoppable(cmd, "ffmpeg mix bgm", d, progress));
  return staged.commit();
}

namespace {

// How a song is written again in its own format: the encoder arguments, its sample rate and channels.
struct BgmEncoding {
  std::vector<std::string> codec_args;
  std::uint64_t rate = 0;
  std::uint64_t channels = 0;
};

Result<BgmEncoding> bgm_encoding(const FfmpegBackend& backend, const fs::path& song) {
  std::error_code ec;
  if (!fs::is_regular_file(song, ec))
    return std::unexpected(ToolError("source_missing", "音频文件不存在").with_details(song.string()));
  zo_basics::Command probe(backend.ffprobe(), {"-v", "error", "-select_streams", "a:0",
                                               "-show_streams", "-show_format", "-of", "json"});
  ZO_TRY(detail::add_probe_input(probe, song));
  auto out = ZO_TRY(backend.run(probe, "ffprobe"));
  auto root = json::parse_value(out.stdout_bytes);
  if (!root) return std::unexpected(answer_error("ffprobe", song, root.error()));
  auto unreadable = [&] { return ToolError("audio_unreadable", "读不出音频的格式").with_details(song.string()); };
  const json::Value* streams = root->find("streams");
  if (!streams || !streams->is_array() || streams->as_array().empty()) return std::unexpected(unreadable());
  const json::Value& s = streams->as_array().front();
  const json::Value* codec_v = s.find("codec_name");
  auto rate = count_of(s.find("sample_rate"));
  const json::Value* ch_v = s.find("channels");
  if (!codec_v || !codec_v->is_string() || !rate || !ch_v || ch_v->kind() != json::Value::Kind::u64)
    return std::unexpected(unreadable());
  std::string codec = codec_v->as_string();
  BgmEncoding encoding{{}, *rate, ch_v->as_u64()};
  auto bit_rate = count_of(s.find("bit_rate"));
  if (!bit_rate) {
    if (const json::Value* f = root->find("format")) bit_rate = count_of(f->find("bit_rate"));
  }

  std::vector<std::string>& codec_args = encoding.codec_args;
  auto with_rate = [&](const char* enc, std::uint64_t fallback) {
    codec_args = {"-c:a", enc, "-b:a", std::to_string(bit_rate.value_or(fallback))};
  };
  if (codec == "opus") with_rate("libopus", 192000);
  else if (codec == "flac") codec_args = {"-c:a", "flac"};
  else if (codec == "alac") codec_args = {"-c:a", "alac"};
  else if (codec.size() >= 4 && codec.rfind("pcm_", 0) == 0) {
    // The name becomes an encoder argument: only a plain codec name passes.
    bool plain = true;
    for (char c : codec) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (!plain) return std::unexpected(ToolError("unsupported_audio", fmt::format("不能按原格式（{}）输出背景音乐", codec)));
    codec_args = {"-c:a", codec};
  } else if (codec == "mp3") with_rate("libmp3lame", 320000);
  else if (codec == "aac") with_rate("aac", 256000);
  else return std::unexpected(ToolError("unsupported_audio", fmt::format("不能按原格式（{}）输出背景音乐", codec)));
  return encoding;
}

}  // namespace

Result<void> FfmpegBackend::check_bgm_format(const fs::path& song) const {
  ZO_TRY(bgm_encoding(*this, song));
  return {};
}

Result<void> FfmpegBackend::render_bgm(const fs::path& song, const zo_contracts::bgm::BgmClip& bgm,
                                       std::int64_t duration_us, const fs::path& target) const {
  if (duration_us <= 0) return std::unexpected(ToolError("invalid_duration", "背景音乐长度必须为正"));
  ZO_TRY(detail::create_parent(target));
  BgmEncoding encoding = ZO_TRY(bgm_encoding(*this, song));

  std::string graph = ZO_TRY(bgm_filter("0:a:0", bgm, duration_us));
  detail::StagedOutput staged(target);
  zo_basics::Command cmd(ffmpeg_);
  detail::common_args(cmd, "error");
  const detail::PlacedSound placed = ZO_TRY(detail::PlacedSound::make(
      *this, song, zo_basics::lossy_utf8(song.native()), target, bgm.in_us, std::nullopt,
      zo_contracts::saturating_sub(bgm.out_us, bgm.in_us), encoding.rate, std::max<std::uint64_t>(encoding.channels, 2)));
  // The song on its own stamps, placed from 0, in its own rate; at least in stereo, so that a part
  // in stereo is mixed down to the song's channels once, as the whole is.
  cmd.arg("-copyts");
  ZO_TRY(detail::add_sound_input(cmd, placed.file()));
  cmd.add("-filter_complex", graph, "-map", "[song]", "-map_metadata", "-1", "-vn");
  for (auto& a : encoding.codec_args) cmd.arg(std::move(a));
  cmd.add("-ar", std::to_string(encoding.rate), "-ac", std::to_string(encoding.channels), "-t",
          detail::secs6(duration_us));
  cmd.arg(ZO_TRY(detail::ff_path(staged.temp())));
  ZO_TRY(run(cmd, "ffmpeg render bgm"));
  return staged.commit();
}

}  // namespace zo_media
