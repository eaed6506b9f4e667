#pragma once
// Test support: files whose sound lies where its stamps put it, away from where laying its frames
// end to end would put it (a hole, stamps that jump forward, a sound that starts after the picture,
// pieces joined by `cat` whose stamps overlap), each with a white frame and a click made at the
// same instant, several times over; and the judge of an output by those marks, as a viewer sees
// and hears them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "zo_media/run_tool.hpp"
#include "zo_test/changing_streams.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace zo_test::media {

// The instants of the marks, on the time of the recording (seconds): a white frame and a 20 ms
// click at each, the same five in every 6 s of a recording `seconds` long.
inline std::vector<double> mark_times(double seconds = 6) {
  std::vector<double> t;
  for (double from = 0; from < seconds; from += 6)
    for (const double at : {0.5, 1.5, 3.5, 4.5, 5.4})
      if (from + at + 0.1 <= seconds) t.push_back(from + at);
  return t;
}

// One recorded piece: its picture over [from, to) of the recording, its sound from `sound_from`
// to `to` at `rate`, its stamps `shift` seconds on from the recording's time; `format` and codecs.
struct Piece {
  double from, to, sound_from;
  int rate;
  double shift;
};

// A file and how it is made: pieces written and joined by `cat` (or, with `hole`, one piece whose
// sound packets over [hole_from, hole_to) are cut out, then copied into the container; with
// `jitter`, one piece whose sound packets are each moved by that many seconds, an expression of
// ffmpeg's, then copied into the container).
struct Stamped {
  std::string name;
  std::string file;
  std::string muxer;  // ffmpeg's -f of each piece
  std::string codecs;
  std::vector<Piece> pieces;
  std::optional<std::pair<double, double>> hole;
  // Where the clip cut from the file starts (µs on the file's time axis); it ends at `out_us`, or
  // at the file's end.
  std::int64_t in_us = 0;
  std::optional<std::int64_t> out_us = std::nullopt;
  std::string jitter = "";
  // A steady tone under the clicks, quieter than a click, from the sound's start to its end.
  bool tone = false;
  double seconds() const {
    double end = 0;
    for (const Piece& p : pieces) end = std::max(end, p.to);
    return end;
  }
  // The marks on the file's time axis (the picture's start taken off), in µs, that have their sound.
  std::vector<std::int64_t> marks_us() const {
    std::vector<std::int64_t> out;
    for (const double t : mark_times(seconds())) {
      if (hole && t >= hole->first && t < hole->second) continue;
      for (const Piece& p : pieces)
        if (t >= p.from && t + 0.1 <= p.to && t >= p.sound_from) out.push_back(std::llround((t + p.shift) * 1e6));
    }
    return out;
  }
};
inline void PrintTo(const Stamped& s, std::ostream* os) { *os << s.name; }

inline std::string stamped_name(const ::testing::TestParamInfo<Stamped>& p) {
  std::string name = p.param.file + (p.param.in_us > 0 ? fmt::format("_from_{}ms", p.param.in_us / 1000) : "") +
                     (p.param.out_us ? fmt::format("_to_{}ms", *p.param.out_us / 1000) : "");
  for (char& ch : name)
    if (ch == '.' || ch == '-') ch = '_';
  return name;
}

inline std::vector<Stamped> stamped_files() {
  const std::string h264 = "-c:v libx264 -preset ultrafast -g 15 -c:a aac";
  const std::string dvd = "-c:v mpeg2video -g 15 -c:a mp2";
  const Piece whole{0, 6, 0, 48000, 0};
  auto late = [](double by) { return Piece{0, 6, by, 48000, 0}; };
  std::vector<Stamped> files{
      // A microphone that dropped out for a second, the clock running on.
      {"MKV with a 1 s hole in its sound", "hole.mkv", "matroska", h264, {whole}, {{2.0, 3.0}}},
      {"MP4 with a 1 s hole in its sound", "hole.mp4", "matroska", h264, {whole}, {{2.0, 3.0}}},
      {"TS with a 1 s hole in its sound", "hole.ts", "matroska", h264, {whole}, {{2.0, 3.0}}},
      {"WebM (VP9, Opus) with a 1 s hole in its sound",
       "hole.webm",
       "matroska",
       "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 15 -c:a libopus",
       {whole},
       {{2.0, 3.0}}},
      // A broadcast whose stamps jump 7 s forward in both streams.
      {"TS whose stamps jump forward", "jump.ts", "mpegts", h264, {{0, 3, 0, 48000, 0}, {3, 6, 3, 48000, 7}}, {}},
      // A recording whose two pieces' stamps overlap: the second's sound stamped 96 ms before the
      // first ends, at the same rate and at another.
      {"TS joined by cat, the stamps overlapping",
       "overlap.ts",
       "mpegts",
       h264,
       {{0, 3, 0, 48000, 0}, {3, 6, 2.904, 48000, 0}},
       {}},
      {"TS joined by cat, the stamps overlapping across a change of rate",
       "overlap-rate.ts",
       "mpegts",
       h264,
       {{0, 3, 0, 48000, 0}, {3, 6, 2.904, 44100, 0}},
       {}},
      // Joined as a recorder splits, the stamps running on, across a change of rate.
      {"TS joined by cat across a change of rate",
       "rate.ts",
       "mpegts",
       h264,
       {{0, 3, 0, 48000, 0}, {3, 6, 3, 44100, 0}},
       {}},
  };
  // A DVB or IP-TV recording, a DVD, a recorder whose sound starts late.
  for (const double by : {0.3, 2.0}) {
    const std::string tag = by < 1 ? "0.3" : "2";
    files.push_back(
        {"TS whose sound starts " + tag + " s late", fmt::format("late-{}.ts", tag), "mpegts", h264, {late(by)}, {}});
    files.push_back({"M2TS whose sound starts " + tag + " s late",
                     fmt::format("late-{}.m2ts", tag),
                     "mpegts -mpegts_m2ts_mode 1",
                     h264,
                     {late(by)},
                     {}});
    files.push_back(
        {"VOB whose sound starts " + tag + " s late", fmt::format("late-{}.vob", tag), "vob", dvd, {late(by)}, {}});
  }
  // Key frames far apart, as x264 places them by default (every 250 frames) and as screen
  // recorders and other editors' exports do (every 10 s): clips whose in-point lies seconds past
  // the key frame before it, which is where a seek to the in-point lands.
  const Piece longer{0, 14, 0, 48000, 0};
  const std::string x264_default = "-c:v libx264 -preset ultrafast -g 250 -sc_threshold 0 -c:a aac";
  const std::string every_10s = "-c:v libx264 -preset ultrafast -g 300 -sc_threshold 0 -c:a aac";
  files.push_back({"MP4 with x264's default key frames, the clip 6–10 s", "gop250.mp4", "mp4", x264_default,
                   {longer}, {}, 6'000'000, 10'000'000});
  files.push_back({"MP4 with x264's default key frames, the clip from 3.3 s", "gop250.mp4", "mp4", x264_default,
                   {longer}, {}, 3'300'000});
  files.push_back({"MKV with a key frame every 10 s, the clip 8–13 s", "gop10s.mkv", "matroska", every_10s, {longer},
                   {}, 8'000'000, 13'000'000});
  files.push_back({"MOV with a key frame every 10 s, the clip 6–8 s", "gop10s.mov", "mov", every_10s, {longer}, {},
                   6'000'000, 8'000'000});
  files.push_back({"WebM (VP9, Opus) with a key frame every 10 s, the clip from 8 s",
                   "gop10s.webm",
                   "webm",
                   "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 300 -keyint_min 300 -c:a libopus",
                   {longer},
                   {},
                   8'000'000});
  files.push_back({"AVI (MPEG-4, MP3) with a key frame every 10 s, the clip from 6 s", "gop10s.avi", "avi",
                   "-c:v mpeg4 -q:v 5 -g 300 -sc_threshold 1000000000 -c:a libmp3lame", {longer}, {}, 6'000'000});
  // A broadcast recorded across the 33-bit wrap of its clock, 2.7 s in.
  for (const std::int64_t in_us : {std::int64_t{0}, std::int64_t{1'500'000}})
    files.push_back({"TS whose clock wraps", "wrap.ts", "mpegts -output_ts_offset 95441", h264, {whole}, {}, in_us,
                     std::nullopt, "", true});
  // Sound stamped as its packets arrived (a capture card, a webcam, an IP camera's stream saved as
  // it came): each packet up to 14 ms either side of its place, under a steady tone.
  files.push_back({"MKV (AC-3) whose sound stamps stray by ±14 ms", "jitter.mkv", "matroska",
                   "-c:v libx264 -preset ultrafast -g 15 -c:a ac3", {whole}, {}, 0, std::nullopt,
                   "(random(0)*2-1)*0.014", true});
  // The clip from 1 s: its in-point inside the file, before the hole, after a late start and
  // inside a late start's silence.
  for (const std::string_view file : {"hole.mkv", "hole.ts", "hole.webm", "late-0.3.ts", "late-2.ts", "late-2.vob"})
    for (const Stamped& s : std::vector<Stamped>(files))
      if (s.file == file) {
        files.push_back(s);
        files.back().name += ", the clip from 1 s";
        files.back().in_us = 1'000'000;
      }
  return files;
}

inline fs::path make_stamped(const fs::path& dir, const Stamped& s) {
  std::string flashes, clicks;
  for (const double t : mark_times(s.seconds())) {
    flashes += fmt::format("{}between(t,{},{})", flashes.empty() ? "" : "+", t - 0.01, t + 0.02);
    clicks += fmt::format("{}between(t,{},{})", clicks.empty() ? "" : "+", t, t + 0.02);
  }
  std::string pieces;
  for (std::size_t i = 0; i < s.pieces.size(); ++i) {
    const Piece& p = s.pieces[i];
    const fs::path out = dir / fmt::format("{}-{}", s.file, i);
    // The marks made on the recording's time, then the stamps moved on by the piece's shift.
    sh(
        fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=320x240:rate=30:duration={} "
                    "-f lavfi -i sine=f=1000:sample_rate={}:duration={} "
                    "-vf \"setpts=PTS+{}/TB,drawbox=c=white:t=fill:enable='{}',setpts=PTS+{}/TB\" "
                    "-af \"asetpts=PTS+{}/TB,aeval='val(0)*({}+4*({}))',asetpts=PTS+{}/TB\" "
                    "-ac 2 -pix_fmt yuv420p {} -f {} {}",
                    p.to - p.from, p.rate, p.to - p.sound_from, p.from, flashes, p.shift, p.sound_from,
                    s.tone ? "0.5" : "0", clicks, p.shift, s.codecs, s.muxer, quote(out)));
    pieces += " " + quote(out);
  }
  const fs::path file = dir / s.file;
  if (s.hole) {
    // The sound packets of the hole cut out, the stamps of the rest kept, then copied as they are.
    const fs::path cut = dir / (s.file + "-cut.mkv");
    sh(fmt::format(
        "ffmpeg -hide_banner -nostdin -y -v error -i {} -c copy -bsf:a \"noise=drop='between(pts*tb,{},{})'\" "
        "{}",
        pieces, s.hole->first, s.hole->second, quote(cut)));
    sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -i {} -c copy {}", quote(cut), quote(file)));
  } else if (!s.jitter.empty()) {
    // Both stamps of each sound packet moved alike, the picture's kept.
    sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -i {} -c copy -bsf:a \"setts=ts='TS+({})/TB'\" {}",
                   pieces, s.jitter, quote(file)));
  } else {
    sh(fmt::format("(cat {} > {})", pieces, quote(file)));
  }
  return file;
}

// Where an output shows its white frames (by the picture's own times, from its first frame) and
// plays its clicks (its sound from the first sample on, on the picture's clock), in µs.
struct Marks {
  std::vector<std::int64_t> flashes, clicks;
};

inline Marks marks_in(const fs::path& file) {
  Marks m;
  auto probe = zo_media::run_tool(
      zo_basics::Command{
          "ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,start_time", "-of", "csv=p=0", file.string()}},
      "ffprobe");
  EXPECT_TRUE(probe) << probe.error().to_string();
  if (!probe) return m;
  double video_start = 0, sound_start = 0;
  const std::regex line("(video|audio),(-?[0-9.]+)");
  for (std::sregex_iterator it(probe->stdout_bytes.begin(), probe->stdout_bytes.end(), line), end; it != end; ++it)
    ((*it)[1] == "video" ? video_start : sound_start) = std::stod((*it)[2]);
  auto shown = zo_media::run_tool(zo_basics::Command{"ffmpeg",
                                                     {"-hide_banner", "-nostats", "-copyts", "-i", file.string(),
                                                      "-map", "0:v:0", "-vf", "showinfo", "-f", "null", "-"}},
                                  "ffmpeg");
  EXPECT_TRUE(shown) << shown.error().to_string();
  if (!shown) return m;
  const std::regex frame(R"(pts_time:(-?[0-9.]+).*?mean:\[(\d+))");
  bool white = false;
  const std::string& text = shown->stderr_bytes;
  for (std::sregex_iterator it(text.begin(), text.end(), frame), end; it != end; ++it) {
    const bool now = std::stoi((*it)[2]) > 200;
    if (now && !white) m.flashes.push_back(std::llround((std::stod((*it)[1]) - video_start) * 1e6));
    white = now;
  }
  const std::int64_t offset_us = std::llround((sound_start - video_start) * 1e6);
  for (const std::int64_t t : played_bursts(file)) m.clicks.push_back(t + offset_us);
  return m;
}

// Each mark of `want` (on the output's time) is a white frame there and a click with it: every
// click within 40 ms of its frame, and no click elsewhere.
inline void expect_marks_in_sync(const fs::path& file, const std::vector<std::int64_t>& want) {
  const Marks m = marks_in(file);
  ASSERT_EQ(m.clicks.size(), want.size())
      << "clicks " << ::testing::PrintToString(m.clicks) << ", flashes " << ::testing::PrintToString(m.flashes)
      << ", marks " << ::testing::PrintToString(want);
  std::int64_t lowest = INT64_MAX, highest = INT64_MIN;
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::optional<std::int64_t> flash;
    for (const std::int64_t f : m.flashes)
      if (std::llabs(f - want[i]) <= 50'000) flash = f;
    ASSERT_TRUE(flash) << "no white frame at mark " << i << ": " << ::testing::PrintToString(m.flashes);
    EXPECT_NEAR(double(m.clicks[i] - *flash), 0.0, double(kBurstToleranceUs))
        << "click - flash at mark " << i << ": clicks " << ::testing::PrintToString(m.clicks) << ", flashes "
        << ::testing::PrintToString(m.flashes);
    lowest = std::min(lowest, m.clicks[i] - *flash);
    highest = std::max(highest, m.clicks[i] - *flash);
  }
  // The figures of a table's rows, for the log.
  if (!want.empty())
    std::printf("[ sync     ] %s: %zu marks, click - flash %.1f to %.1f ms\n", file.filename().c_str(), want.size(),
                double(lowest) / 1e3, double(highest) / 1e3);
}

// Where the sound a player plays of `file` falls silent for 3 ms or more inside its steady tone
// (from 50 ms after its start to 150 ms before its end: its first and last frames), in µs: a pad or
// a cut laid into the tone.
inline std::vector<std::int64_t> silences_in_tone(const fs::path& file) {
  auto out = zo_media::run_tool(
      zo_basics::Command{"ffmpeg", {"-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1", "-ar", "48000",
                                    "-f", "s16le", "-"}},
      "ffmpeg");
  EXPECT_TRUE(out) << out.error().to_string();
  std::vector<std::int64_t> silences;
  if (!out) return silences;
  const std::string& pcm = out->stdout_bytes;
  const std::size_t samples = pcm.size() / 2, from = 2400, to = samples > 7200 ? samples - 7200 : 0;
  std::size_t quiet = 0;
  for (std::size_t i = from; i < to; ++i) {
    const int v =
        static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * i]) | static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8);
    quiet = std::abs(v) < 200 ? quiet + 1 : 0;
    if (quiet == 144) silences.push_back(static_cast<std::int64_t>(i - 143) * 1'000'000 / 48000);
  }
  return silences;
}

// A file of the table whose sound is a steady tone plays it without a break.
inline void expect_tone_unbroken(const Stamped& s, const fs::path& file) {
  if (!s.tone) return;
  EXPECT_EQ(silences_in_tone(file), std::vector<std::int64_t>{}) << "silences inside the steady tone";
}

}  // namespace zo_test::media
