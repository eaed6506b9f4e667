/*
 * Turns a project's timeline into the text of an xmeml version 4 document that Premiere can
 * import; it returns a string and touches no file. build_xmeml first settles the sequence rate,
 * then walks the clips once, filling a video track and a source-sound track side by side, and last
 * adds the music as a separate audio track. Positions on the tracks are whole frames at the output
 * rate, taken from zo_render's timing. Names, ids and paths go through escape_xml or file_url
 * before they enter the markup, because the elements are put together as plain text.
 */
#include "zo_editor/xmeml.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"
#include "zo_render/timing.hpp"

namespace zo_editor::handoff {
namespace {

using zo_contracts::Result;
using zo_contracts::ToolError;

// A whole nominal rate plus a flag: with ntsc set the true rate is timebase × 1000/1001, so {30,
// true} means 29.97 frames per second and {30, false} exactly 30.
struct Rate {
  std::int64_t timebase = 0;
  bool ntsc = false;
};

std::string rate_element(Rate r) {
  return fmt::format("<rate><timebase>{}</timebase><ntsc>{}</ntsc></rate>", r.timebase, r.ntsc ? "TRUE" : "FALSE");
}

const char* flag(bool b) { return b ? "TRUE" : "FALSE"; }

// The rate and length written for an asset's file: its own rate for a video of known rate, else
// the sequence's; a photo lasts the whole sequence.
std::pair<Rate, std::int64_t> file_timing(const zo_contracts::MediaInfo& info, Rate sequence, std::int64_t sequence_len) {
  using i128 = __int128;
  if (info.kind == zo_contracts::MediaKind::image) return {sequence, sequence_len};
  Rate rate = sequence;
  if (info.frame_rate) {
    // A denominator of 0 is read as 1, so the division stays finite. The nearest whole rate
    // becomes the timebase, and the flag is set when the 1000/1001 form lies closer: 30000/1001
    // gives 29.97, timebase 30, ntsc true; 25/1 gives 25, ntsc false.
    const double x = static_cast<double>(info.frame_rate->num) / std::max<std::uint32_t>(info.frame_rate->den, 1);
    rate.timebase = std::max<std::int64_t>(zo_contracts::saturating_round<std::int64_t>(x), 1);
    const double tb = static_cast<double>(rate.timebase);
    rate.ntsc = std::abs(x - tb * 1000.0 / 1001.0) < std::abs(x - tb);
  }
  // The products can pass 64 bits for a long duration, hence the 128-bit type. Half the divisor is
  // added to round to the nearest frame: one second at 29.97 is (30,000,000,000 + 500,500,000) /
  // 1,001,000,000, which gives 30.
  const i128 d = info.duration_us;
  const i128 frames = rate.ntsc ? (d * rate.timebase * 1000 + 500'500'000) / 1'001'000'000
                                : (d * rate.timebase + 500'000) / 1'000'000;
  constexpr i128 hi = std::numeric_limits<std::int64_t>::max();
  // A file of zero or unknown length still gets one frame, and a huge one stops at the 64-bit
  // limit.
  return {rate, static_cast<std::int64_t>(std::clamp<i128>(frames, 1, hi))};
}

// Sequence size over asset size, a side of 0 left out of the comparison (no side: unscaled).
double scale_percent(std::uint32_t seq_w, std::uint32_t seq_h, std::uint32_t w, std::uint32_t h) {
  // The smaller ratio wins, so the whole picture fits inside the sequence: a 1080×1920 portrait in
  // 1920×1080 compares 1.78 with 0.5625 and is written as 56.25 percent. Infinity left standing
  // means neither side was known.
  double s = std::numeric_limits<double>::infinity();
  if (w > 0) s = std::min(s, static_cast<double>(seq_w) / w);
  if (h > 0) s = std::min(s, static_cast<double>(seq_h) / h);
  return std::isfinite(s) ? s * 100.0 : 100.0;
}

// The factor is written as a percentage, so 2.0 becomes 200.0000. A clip's picture and its sound
// each need this filter with the same speed, or they drift apart.
std::string time_remap(double speed, bool audio) {
  const char* media = audio ? "audio" : "video";
  return fmt::format(
      "<filter><effect><name>Time Remap</name><effectid>timeremap</effectid><effectcategory>motion</effectcategory>"
      "<effecttype>motion</effecttype><mediatype>{}</mediatype><parameter><parameterid>variablespeed</parameterid>"
      "<name>variablespeed</name><valuemin>0</valuemin><valuemax>1</valuemax><value>0</value></parameter>"
      "<parameter><parameterid>speed</parameterid><name>speed</name><valuemin>-100000</valuemin>"
      "<valuemax>100000</valuemax><value>{:.4f}</value></parameter><parameter><parameterid>reverse</parameterid>"
      "<name>reverse</name><value>FALSE</value></parameter><parameter><parameterid>frameblending</parameterid>"
      "<name>frameblending</name><value>FALSE</value></parameter></effect></filter>",
      media, speed * 100.0);
}

// Ties a clip's picture and sound together. The ids must match those build_xmeml gives its clip
// items, and the same text goes into both; a clip without sound gets none, since its audio id
// would point at nothing.
std::string link_text(std::size_t n) {
  return fmt::format(
      "<link><linkclipref>clipitem-v{0}</linkclipref><mediatype>video</mediatype><trackindex>1</trackindex>"
      "<clipindex>{0}</clipindex></link><link><linkclipref>clipitem-a{0}</linkclipref><mediatype>audio</mediatype>"
      "<trackindex>1</trackindex><clipindex>{0}</clipindex></link>",
      n);
}

// Start and end are sequence frames, not frames of the song. The alignment tells a fade up from
// silence ("start-black") from a fade down to it ("end-black").
std::string transition(Rate rate, std::int64_t start, std::int64_t end, const char* alignment) {
  return fmt::format(
      "<transitionitem>{}<start>{}</start><end>{}</end><alignment>{}</alignment><effect>"
      "<name>Cross Fade (+3dB)</name><effectid>KGAudioTransCrossFade3dB</effectid>"
      "<effectcategory>audiotransition</effectcategory><effecttype>transition</effecttype>"
      "<mediatype>audio</mediatype></effect></transitionitem>",
      rate_element(rate), start, end, alignment);
}

// Gives a complete track element, or an empty string when the music would cover no frame. The song
// starts at sequence frame 0 and is cut at the end of the sequence. With a song range of 2 s to 12
// s at 30 fps and a sequence of 240 frames, m_in is 60, m_len 300, m_end 240, and the out-point
// written is 300.
std::string music_track(const SequenceMusic& music, Rate rate, std::uint32_t num, std::uint32_t den,
                        std::int64_t sequence_len) {
  using zo_render::timing::frame_at;
  const zo_contracts::bgm::BgmClip& c = music.clip;
  const std::int64_t m_in = frame_at(c.in_us, num, den);
  const std::int64_t m_len = zo_contracts::saturating_sub(frame_at(c.out_us, num, den), m_in);
  const std::int64_t m_end = std::min(sequence_len, m_len);
  if (m_end <= 0) return {};
  const std::string name = escape_xml(zo_contracts::text::lossy_utf8(music.file.filename().string()));
  const std::string rate_text = rate_element(rate);
  // The level is a linear factor, not decibels: 0 dB becomes 1.000000 and -3 dB about 0.707946.
  // The out-point is m_in plus the frames really played, so the in/out range and the start/end
  // range have equal lengths.
  std::string out = fmt::format(
      "<track><clipitem id=\"clipitem-bgm\"><name>{}</name><duration>{}</duration>{}<start>0</start><end>{}</end>"
      "<in>{}</in><out>{}</out><file id=\"file-bgm\"><name>{}</name><pathurl>{}</pathurl>{}<media><audio>"
      "<samplecharacteristics><depth>16</depth><samplerate>48000</samplerate></samplecharacteristics>"
      "<channelcount>2</channelcount></audio></media></file><sourcetrack><mediatype>audio</mediatype>"
      "<trackindex>1</trackindex></sourcetrack><filter><effect><name>Audio Levels</name><effectid>audiolevels</effectid>"
      "<effectcategory>audiolevels</effectcategory><effecttype>audiolevels</effecttype><mediatype>audio</mediatype>"
      "<parameter><parameterid>level</parameterid><name>Level</name><valuemin>0</valuemin><valuemax>3.98109</valuemax>"
      "<value>{:.6f}</value></parameter></effect></filter></clipitem>",
      name, m_len, rate_text, m_end, m_in, zo_contracts::saturating_add(m_in, m_end), name, file_url(music.file),
      rate_text, std::pow(10.0, c.gain_db / 20.0));
  // Each fade is held to the length of the music that plays, so neither reaches outside the clip
  // item. A fade that comes to no whole frame writes no transition.
  const std::int64_t f_in = std::min(m_end, frame_at(c.fade_in_us, num, den));
  if (f_in >= 1) out += transition(rate, 0, f_in, "start-black");
  const std::int64_t f_out = std::min(m_end, frame_at(c.fade_out_us, num, den));
  // The fade-out sits where the music ends, also when that is before the end of the sequence.
  if (f_out > 0) out += transition(rate, m_end - f_out, m_end, "end-black");
  out += "</track>";
  return out;
}

}  // namespace

// Accepts only rates that a timebase and an ntsc flag can state exactly: 60/2 gives 30 without the
// flag, 30000/1001 gives 30 with it. A near value such as 2997/100 is refused rather than rounded,
// since the cuts would slip over a long sequence. The zero tests stand before the remainder, which
// would otherwise divide by zero.
Result<SequenceRate> sequence_rate(const zo_contracts::Rational& rate) {
  if (rate.num != 0 && rate.den != 0 && rate.num % rate.den == 0) return SequenceRate{rate.num / rate.den, false};
  if (rate.den == 1001 && rate.num % 1000 == 0 && rate.num != 0) return SequenceRate{rate.num / 1000, true};
  return std::unexpected(ToolError(
      "unsupported_frame_rate",
      fmt::format("Premiere 的 XML 只能写整数帧率或 NTSC 帧率，当前输出帧率为 {}/{}", rate.num, rate.den)));
}

// Takes the last clip in the list as the one that ends last, so the clips must be in timeline
// order. No clips give 0, and an end that cannot be given counts as the largest time.
std::int64_t sequence_frames(const zo_contracts::Timeline& timeline) {
  if (timeline.clips.empty()) return 0;
  const auto end = timeline.clips.back().end_us().value_or(std::numeric_limits<std::int64_t>::max());
  return zo_render::timing::frame_at(end, timeline.output.frame_rate.num, timeline.output.frame_rate.den);
}

// The text is first made valid UTF-8, so that the loop can step by whole characters and copy
// multi-byte ones unchanged. For example, a<b & c becomes a&lt;b &amp; c.
std::string escape_xml(std::string_view text) {
  const std::string valid = zo_contracts::text::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto step = zo_contracts::text::decode_at(valid, i);
    const char32_t c = step.code_point;
    switch (c) {
      case U'&': out += "&amp;"; break;
      case U'<': out += "&lt;"; break;
      case U'>': out += "&gt;"; break;
      case U'"': out += "&quot;"; break;
      case U'\'': out += "&apos;"; break;
      default:
        // XML 1.0 allows these characters in no form, not even escaped, so they are dropped; one
        // of them would make the whole document unreadable. Only the switch is left here, and the
        // index still moves on below.
        if ((c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') || c == 0xFFFE || c == 0xFFFF) break;
        out.append(valid, i, step.length);
    }
    i += step.length;
  }
  return out;
}

// Works on the bytes of the UTF-8 text, so a blank becomes %20 and 旅 becomes %E6%97%85. Slashes
// stay as separators, and a path without a leading one is given it, to keep the host part apart
// from the path.
std::string file_url(const std::filesystem::path& path) {
  const std::string text = zo_contracts::text::lossy_utf8(path.string());
  std::string url = "file://localhost";
  if (text.empty() || text.front() != '/') url += '/';
  // Unsigned, so that bytes above 0x7F print as two hex digits and not as negative numbers.
  for (unsigned char b : text) {
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '/' || b == '_' || b == '~';
    if (keep) url += static_cast<char>(b);
    else url += fmt::format("%{:02X}", b);
  }
  return escape_xml(url);
}

// The located sources are pairs of asset id and path. The first clip whose asset, source or frame
// count cannot be had ends the build with that error, and no partial document is returned.
Result<std::string> build_xmeml(const zo_contracts::Project& project, const LocatedSources& located,
                                const std::optional<SequenceMusic>& music) {
  const zo_contracts::Timeline& timeline = project.timeline;
  const auto [num, den] = timeline.output.frame_rate;
  const SequenceRate seq = ZO_TRY(sequence_rate(timeline.output.frame_rate));
  const Rate rate{seq.timebase, seq.ntsc};
  const std::string rate_text = rate_element(rate);
  const std::int64_t total = sequence_frames(timeline);

  std::string video_items, audio_items;
  // Ids of the assets whose file element has been written in full. A later clip of the same asset
  // refers to it by id alone, so that several cuts share one source instead of defining it again.
  std::vector<std::string> written_files;
  for (std::size_t k = 0; k < timeline.clips.size(); ++k) {
    const zo_contracts::Clip& clip = timeline.clips[k];
    const std::size_t n = k + 1;
    const zo_contracts::MediaAsset* asset = project.find_asset(clip.asset_id);
    if (!asset) return std::unexpected(ToolError("asset_not_found", "素材不存在").with_details(clip.asset_id));
    const auto source = std::find_if(located.begin(), located.end(), [&](const auto& p) { return p.first == asset->id; });
    if (source == located.end()) return std::unexpected(ToolError("source_missing", "原片不存在").with_details(asset->id));

    // The end comes from the start plus the clip's own frame count, the same count that sets the
    // out-point below, so the place on the track and the range played are equally long.
    const std::int64_t start = zo_render::timing::frame_at(clip.timeline_start_us, num, den);
    const std::int64_t count = ZO_TRY(zo_render::timing::clip_frames(clip, timeline.output));
    const std::int64_t end = zo_contracts::saturating_add(start, count);
    double speed = 1.0;
    std::int64_t in = 0;
    // A photo has no source range: it keeps speed 1 and in-point 0, and only its frame count
    // matters.
    if (!clip.is_photo()) {
      // Speed is source time over shown time, so 4 s shown in 2 s is 2.0. The in-point is counted
      // in retimed frames, hence the division: a cut at 3 s of the source is frame 90 at 30 fps,
      // and 45 at double speed.
      const double range = static_cast<double>(clip.source_out_us) - static_cast<double>(clip.source_in_us);
      // A retime over an empty range has no speed to speak of: played as is.
      if (clip.retime && clip.retime->duration_us > 0 && range > 0) speed = range / clip.retime->duration_us;
      in = zo_contracts::saturating_round<std::int64_t>(
          static_cast<double>(zo_render::timing::frame_at(clip.source_in_us, num, den)) / speed);
    }
    const std::int64_t out = zo_contracts::saturating_add(in, count);
    // The tolerance keeps a rounding remainder in the division from putting a speed filter on a
    // clip that plays at its normal rate.
    const bool remapped = std::abs(speed - 1.0) > 1e-9;

    const std::string name = escape_xml(asset->name);
    // Shared by the video and the audio item, so that the linked pair has identical times.
    const std::string common =
        fmt::format("<name>{}</name><duration>{}</duration>{}<start>{}</start><end>{}</end><in>{}</in><out>{}</out>",
                    name, std::max(out, count), rate_text, start, end, in, out);
    const std::string file_id = "file-" + escape_xml(asset->id);
    // The picture as shown: non-square pixels at their display size.
    const zo_contracts::DisplaySize shown = zo_contracts::display_size(asset->info);
    std::string file;
    if (std::find(written_files.begin(), written_files.end(), asset->id) == written_files.end()) {
      written_files.push_back(asset->id);
      const auto [file_rate, file_len] = file_timing(asset->info, rate, total);
      const std::string file_rate_text = rate_element(file_rate);
      file = fmt::format(
          "<file id=\"{}\"><name>{}</name><pathurl>{}</pathurl>{}<duration>{}</duration><media><video>"
          "<samplecharacteristics>{}<width>{}</width><height>{}</height></samplecharacteristics></video>",
          file_id, name, file_url(source->second), file_rate_text, file_len, file_rate_text, shown.width, shown.height);
      if (asset->info.has_audio) {
        file += "<audio><samplecharacteristics><depth>16</depth><samplerate>48000</samplerate></samplecharacteristics>"
                "<channelcount>2</channelcount></audio>";
      }
      file += "</media></file>";
    } else {
      file = fmt::format("<file id=\"{}\"/>", file_id);
    }
    const std::string link = asset->info.has_audio ? link_text(n) : std::string();
    // The file element sits inside the video item, where the first use of an asset defines it. The
    // scale is worked out from the displayed size, the same one written into that definition.
    video_items += fmt::format(
        "<clipitem id=\"clipitem-v{}\">{}{}{}<filter><effect><name>Basic Motion</name><effectid>basic</effectid>"
        "<effectcategory>motion</effectcategory><effecttype>motion</effecttype><mediatype>video</mediatype>"
        "<parameter><parameterid>scale</parameterid><name>Scale</name><valuemin>0</valuemin><valuemax>1000</valuemax>"
        "<value>{:.4f}</value></parameter></effect></filter>{}</clipitem>",
        n, common, file, remapped ? time_remap(speed, false) : std::string(),
        scale_percent(timeline.output.width, timeline.output.height, shown.width, shown.height), link);
    if (asset->info.has_audio) {
      // Muted sound and the sound of slow motion stay on the track, linked to the picture but
      // switched off.
      const bool enabled = !timeline.original_audio_muted && !(clip.retime && clip.retime->slow_motion);
      // The file is named by id alone here: its definition stands in a video item, and the video
      // part comes earlier in the document.
      audio_items += fmt::format(
          "<clipitem id=\"clipitem-a{}\">{}<enabled>{}</enabled><file id=\"{}\"/><sourcetrack><mediatype>audio</mediatype>"
          "<trackindex>1</trackindex></sourcetrack>{}{}</clipitem>",
          n, common, flag(enabled), file_id, remapped ? time_remap(speed, true) : std::string(), link);
    }
  }

  const std::string music_text = music ? music_track(*music, rate, num, den, total) : std::string();
  // The music text follows the closed track of source sound, which makes it a second audio track;
  // when it is empty the sequence simply has one.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">"
      "<sequence id=\"sequence-1\"><name>{}</name><duration>{}</duration>{}<media><video><format>"
      "<samplecharacteristics>{}<width>{}</width><height>{}</height><pixelaspectratio>square</pixelaspectratio>"
      "<fielddominance>none</fielddominance></samplecharacteristics></format><track>{}</track></video><audio>"
      "<numOutputChannels>2</numOutputChannels><format><samplecharacteristics><depth>16</depth>"
      "<samplerate>48000</samplerate></samplecharacteristics></format><track>{}</track>{}</audio></media>"
      "</sequence></xmeml>\n",
      escape_xml(project.name), total, rate_text, rate_text, timeline.output.width, timeline.output.height, video_items,
      audio_items, music_text);
}

}  // namespace zo_editor::handoff
