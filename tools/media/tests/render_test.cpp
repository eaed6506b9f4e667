/*
 * Drives FfmpegBackend through real ffmpeg and ffprobe runs on short clips and songs, while two
 * tests compare just the text of a filter chain and an argument list. A backend test works in its
 * own TempDir, calls the backend, then reads the result back by probing it, listing its folder or
 * measuring its loudness in a time window. Failures are checked by error code or message, and
 * often by what the failed call left on disk. Times given to the backend are microseconds, while
 * the measuring helpers use seconds. The tools must be on PATH, with libx264, libmp3lame and
 * libvorbis built in.
 */
#include <gtest/gtest.h>

#include <regex>

#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/render_media.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_media;
using namespace zo_test::media;
using zo_contracts::bgm::BgmClip;
using zo_contracts::RenderProfile;

// 160x120 at 10/1 frames a second, so one frame lasts 0.1 s; the duration tolerances of 0.15 s
// below are a frame and a half.
const RenderProfile kProfile{160, 120, {10, 1}};

// Sorted because directory_iterator gives no fixed order. It throws when the folder does not
// exist, so a test that expects an empty list also requires that the folder was created.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// RMS level in dB of the first audio stream between from and to seconds, by astats.
double rms_db(const fs::path& file, double from, double to) {
  // astats reports through ffmpeg's log at info level, hence -v info, and the log goes to stderr,
  // hence 2>&1 for popen to read it. With per-channel figures off, the one RMS level printed is
  // the overall one.
  std::string cmd = "ffmpeg -hide_banner -nostdin -v info -i " + quote(file) + " -vn -af atrim=" + std::to_string(from) +
                    ":" + std::to_string(to) + ",astats=measure_perchannel=none -f null - 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  // -999 stands both for digital silence, which astats prints as -inf, and for output with no
  // level in it. As a very low number it lets "quieter than" checks work on silence without a
  // special case.
  std::smatch m;
  std::regex re("RMS level dB: (-?[0-9.inf]+)");
  if (!std::regex_search(out, m, re)) return -999;
  return m[1] == "-inf" ? -999 : std::stod(m[1]);
}

TEST(BgmFilter, ChainTextAndZeroFades) {
  // The clip uses the song from 1 s to 5 s, which is 4 s of music, so the chain trims to
  // end=4.000000 counted from 0; the 1 s offset does not appear in the filter text. The 12 s
  // fade-out is longer than the music and is cut to 4 s, starting at 4 - 4 = 0. A zero fade-in
  // adds no afade at all. Padding then fills the music out to the 10 s asked for.
  BgmClip clip{"song", 1000000, 5000000, -6.0, 0, 12000000};
  auto f = bgm_filter("1:a", clip, 10000000);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f,
            "[1:a]atrim=start=0:end=4.000000,aresample=48000,volume=-6dB,apad,"
            "atrim=end=10.000000,afade=t=out:st=0.000000:d=4.000000[song]");
  clip.gain_db = 2.5;
  clip.fade_in_us = 500000;
  clip.fade_out_us = 0;
  // Here the output is shorter than the music: 4 s of song are cut to 3 s by the second atrim. The
  // zero fade-out leaves no afade=t=out behind.
  EXPECT_EQ(*bgm_filter("0:a:0", clip, 3000000),
            "[0:a:0]atrim=start=0:end=4.000000,aresample=48000,volume=2.5dB,apad,"
            "atrim=end=3.000000,afade=t=in:st=0:d=0.500000[song]");
  // A gain that is not a number is refused before it can reach the filter text.
  clip.gain_db = std::nan("");
  auto bad = bgm_filter("1:a", clip, 1000000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "invalid_bgm");
}

TEST(H264Args, InOrder) {
  zo_basics::Command c("ffmpeg");
  // The whole list is compared, so an argument added, dropped or moved fails the test. The frame
  // rate must stay the fraction 30000/1001, as a rounded decimal would be another rate.
  h264_output_args(c, RenderProfile{1920, 1080, {30000, 1001}});
  EXPECT_EQ(c.args, (std::vector<std::string>{"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt",
                                              "yuv420p", "-c:a", "aac", "-ar", "48000", "-ac", "2",
                                              "-video_track_timescale", "90000", "-movflags", "+faststart", "-r",
                                              "30000/1001", "-color_range", "tv", "-colorspace", "bt709",
                                              "-color_primaries", "bt709", "-color_trc", "bt709"}));
}

TEST(Proxy, VideoAndStill) {
  FfmpegBackend b;
  TempDir dir;
  zo_contracts::MediaAsset a;
  a.source_path = fx_silent().string();
  a.info = *b.probe(fx_silent());
  // The folder "p" does not exist yet: create_proxy has to make it.
  auto r = b.create_proxy(a, dir.path / "p" / "proxy.mp4");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path, (dir.path / "p" / "proxy.mp4").string());
  EXPECT_EQ(r->source_start_us, 0);
  EXPECT_EQ(r->duration_us, a.info.duration_us);
  auto info = b.probe(dir.path / "p" / "proxy.mp4");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 160u);
  EXPECT_FALSE(info->has_audio);

  zo_contracts::MediaAsset s;
  s.source_path = fx_png().string();
  s.info = *b.probe(fx_png());
  auto sp = b.create_proxy(s, dir.path / "p" / "still.png");
  ASSERT_TRUE(sp) << sp.error().to_string();
  // A still has no length, so its proxy reports 0.
  EXPECT_EQ(sp->duration_us, 0);
  // An exact listing also shows that neither run left a temporary file next to its result.
  EXPECT_EQ(dir_names(dir.path / "p"), (std::vector<std::string>{"proxy.mp4", "still.png"}));
}

TEST(Proxy, FailedRunLeavesNoFileUnderAnyName) {
  FfmpegBackend b;
  TempDir dir;
  write_text(dir.path / "bad.mp4", "not a video");
  zo_contracts::MediaAsset a;
  a.source_path = (dir.path / "bad.mp4").string();
  // Set by hand, as the text file has no probe result to copy the kind from.
  a.info.kind = zo_contracts::MediaKind::video;
  auto r = b.create_proxy(a, dir.path / "out" / "proxy.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "media_error");
  EXPECT_EQ(r.error().message, "ffmpeg proxy 执行失败");
  // The output folder must exist but be empty: a partial file under a temporary name would fail
  // this as much as one named proxy.mp4.
  EXPECT_TRUE(dir_names(dir.path / "out").empty());
}

TEST(Assembly, PiecesJoinedIntoOneMp4) {
  FfmpegBackend b;
  TempDir dir;
  make_video(dir.path / "half.mp4", 0.5);
  // 1000000 + 500000 microseconds give the 1.5 s expected of the joined file.
  std::vector<zo_contracts::VideoSegment> pieces = {{fx_video(), 1000000}, {dir.path / "half.mp4", 500000}};
  auto r = b.assemble_video(pieces, kProfile, dir.path / "out" / "final.mp4");
  ASSERT_TRUE(r) << r.error().to_string();
  auto info = b.probe(dir.path / "out" / "final.mp4");
  ASSERT_TRUE(info);
  EXPECT_NEAR(static_cast<double>(info->duration_us), 1.5e6, 1.5e5);
  EXPECT_TRUE(info->has_audio);
  EXPECT_EQ(info->video_codec, "h264");
  EXPECT_EQ(info->audio_codec, std::optional<std::string>("aac"));
  EXPECT_EQ(info->width, 160u);
  EXPECT_EQ(dir_names(dir.path / "out"), (std::vector<std::string>{"final.mp4"}));
}

TEST(Assembly, RefusalsBeforeAnythingIsCreated) {
  FfmpegBackend b;
  TempDir dir;
  auto empty = b.assemble_video({}, kProfile, dir.path / "out" / "final.mp4");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "empty_timeline");
  EXPECT_EQ(empty.error().message, "时间线没有镜头");
  // Width 161 is odd, while yuv420p stores colour at half the width and height and so x264 needs
  // even sides.
  auto odd = b.assemble_video({{fx_video(), 1000000}}, RenderProfile{161, 120, {10, 1}}, dir.path / "out" / "f.mp4");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code, "invalid_profile");
  // Covers both refusals above: they come before the output folder is made, unlike a failed ffmpeg
  // run, which leaves an empty one.
  EXPECT_FALSE(fs::exists(dir.path / "out"));
}

TEST(Assembly, PieceWithoutSoundFailsAndLeavesNothing) {
  FfmpegBackend b;
  TempDir dir;
  // The message expected is that of a failed ffmpeg run, so a piece without an audio stream is
  // found out by ffmpeg itself and not by a check made beforehand.
  auto r = b.assemble_video({{fx_silent(), 1000000}}, kProfile, dir.path / "out" / "final.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ffmpeg assemble video 执行失败");
  EXPECT_TRUE(dir_names(dir.path / "out").empty());
}

TEST(MixBgm, SongUnderOwnSoundMutedAndSilentVideo) {
  FfmpegBackend b;
  TempDir dir;
  // 2 s of song under videos of about 1 s: the result must take the video's length, not the
  // song's.
  BgmClip clip{"song", 0, 2000000, 0.0, 0, 0};
  struct Row {
    std::string label;
    fs::path video;
    bool muted;
  } rows[] = {{"own sound stays", fx_video(), false}, {"muted", fx_video(), true}, {"video without sound", fx_silent(), false}};
  // Filled by two different rows and compared after the loop, so both rows must stay in the table.
  // The label is also the output's file name and the key that picks the mixed row.
  double song_only = 0, mixed = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    fs::path out = dir.path / "mix" / (row.label + ".mp4");
    auto r = b.mix_bgm(row.video, fx_song(), clip, row.muted, out);
    ASSERT_TRUE(r) << r.error().to_string();
    auto info = b.probe(out);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->has_audio);
    EXPECT_NEAR(static_cast<double>(info->duration_us), 1e6, 1.5e5);
    // No fade: the song is at its full level from the first moment.
    EXPECT_NEAR(rms_db(out, 0.0, 0.15), rms_db(out, 0.5, 0.65), 1.0);
    if (row.muted) song_only = rms_db(out, 0.2, 0.8);
    if (row.label == "own sound stays") mixed = rms_db(out, 0.2, 0.8);
  }
  // Two sines of equal level mixed without normalisation: about 3 dB above the song alone.
  EXPECT_NEAR(mixed - song_only, 3.0, 1.0);
}

// The durations of a file's video and audio streams, in seconds, as ffprobe reads them.
std::pair<double, double> stream_durations(const fs::path& file) {
  // csv=p=0 drops the section name, so a stream prints as a line such as "video,1.000000", which
  // the patterns below rely on.
  zo_basics::Command probe("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "csv=p=0",
                                       file.string()});
  auto out = run_tool(probe, "ffprobe");
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. A stream that is not found keeps the duration -1.
  EXPECT_TRUE(out) << out.error().to_string();
  std::pair<double, double> d{-1, -1};
  std::smatch m;
  const std::string text = out ? out->stdout_bytes : "";
  if (std::regex_search(text, m, std::regex("video,([0-9.]+)"))) d.first = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex("audio,([0-9.]+)"))) d.second = std::stod(m[1]);
  return d;
}

// With a song under it, the sound of joined clips lasts exactly as long as their picture, as it
// does without one, whether the clips' own sound stays or not.
TEST(MixBgm, TheSoundLastsAsLongAsThePicture) {
  FfmpegBackend b;
  TempDir dir;
  const fs::path joined = dir.path / "joined.mp4";
  // About 5 s of picture against 2 s of song, so the music ends well before the video and the rest
  // of the sound has to be filled.
  ASSERT_TRUE(b.assemble_video({{fx_video(), 1000000}, {fx_long(), 4000000}}, RenderProfile{160, 120, {30, 1}}, joined));
  const auto unmixed = stream_durations(joined);
  // Half a millisecond is far below one AAC frame, 1024 samples or about 21 ms at 48 kHz, so a
  // single frame too many or too few fails.
  EXPECT_NEAR(unmixed.second, unmixed.first, 0.0005);
  BgmClip clip{"song", 0, 2000000, 0.0, 0, 0};
  struct Row {
    std::string label;
    fs::path video;
    bool muted;
  } rows[] = {{"own sound stays", joined, false}, {"muted", joined, true}, {"video without sound", fx_silent(), false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path out = dir.path / (row.label + ".mp4");
    auto r = b.mix_bgm(row.video, fx_song(), clip, row.muted, out);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto [video, audio] = stream_durations(out);
    EXPECT_NEAR(video, stream_durations(row.video).first, 0.0005);
    EXPECT_NEAR(audio, video, 0.0005);
  }
}

TEST(RenderBgm, ZeroFadeKeepsFullLevelAndFadesWork) {
  FfmpegBackend b;
  TempDir dir;
  BgmClip flat{"song", 0, 2000000, 0.0, 0, 0};
  ASSERT_TRUE(b.render_bgm(fx_song(), flat, 1500000, dir.path / "flat.wav"));
  double start = rms_db(dir.path / "flat.wav", 0.0, 0.2);
  double middle = rms_db(dir.path / "flat.wav", 0.6, 0.8);
  EXPECT_NEAR(start, middle, 0.5);

  // The fade rises in a straight line over 1 s, so in the first 0.2 s the gain is at most 0.2, or
  // -14 dB, and the clip's -6 dB comes on top: at least 20 dB down, where the check asks for 10.
  // By 1.2 s the fade is over and the -6 dB remains.
  BgmClip faded{"song", 0, 2000000, -6.0, 1000000, 0};
  ASSERT_TRUE(b.render_bgm(fx_song(), faded, 1500000, dir.path / "faded.wav"));
  EXPECT_LT(rms_db(dir.path / "faded.wav", 0.0, 0.2), start - 10.0);
  EXPECT_NEAR(rms_db(dir.path / "faded.wav", 1.2, 1.4), middle - 6.0, 0.5);

  auto info = b.probe_media(dir.path / "flat.wav");
  EXPECT_FALSE(info);  // audio only: no picture stream
  zo_basics::Command probe("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels:format=duration", "-of",
                                       "csv=p=0", (dir.path / "flat.wav").string()});
  auto out = run_tool(probe, "ffprobe");
  ASSERT_TRUE(out);
  // 22 characters take in the stream line and "1.50" of the duration, leaving out the further
  // decimals.
  EXPECT_EQ(out->stdout_bytes.substr(0, 22), "pcm_s16le,48000,2\n1.50");
}

// A 5 s song under 8 s: the fade-out lies on the song's last second, in the mix and alone.
TEST(MixBgm, ShortSongFadesOutWhereItEnds) {
  FfmpegBackend b;
  TempDir dir;
  sh("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=5 -ac 2 -c:a pcm_s16le " +
     quote(dir.path / "song.wav"));
  make_video(dir.path / "video.mp4", 8.0, 10, 10, false);
  // The 1 s fade-out must run from 4 s to 5 s, where the song ends, and not from 7 s to 8 s, where
  // the output ends.
  BgmClip clip{"song", 0, 5000000, 0.0, 0, 1000000};
  ASSERT_TRUE(b.mix_bgm(dir.path / "video.mp4", dir.path / "song.wav", clip, true, dir.path / "mixed.mp4"));
  ASSERT_TRUE(b.render_bgm(dir.path / "song.wav", clip, 8000000, dir.path / "alone.wav"));
  for (const fs::path& out : {dir.path / "mixed.mp4", dir.path / "alone.wav"}) {
    SCOPED_TRACE(out.filename().string());
    const double full = rms_db(out, 3.0, 3.8);
    // Shows that the song is really heard, so the relative checks below do not start from silence.
    EXPECT_GT(full, -30.0);
    EXPECT_NEAR(rms_db(out, 4.0, 4.1), full, 1.5);  // the fade has just begun
    EXPECT_LT(rms_db(out, 4.6, 4.95), full - 8.0);
    // The gain falls from 0.1 to 0 in this window, about 25 dB below full on average; the window
    // from 4.6 s, with gains of 0.4 down to 0.05, comes to about 12 dB below.
    EXPECT_LT(rms_db(out, 4.9, 5.0), full - 18.0);
    EXPECT_LT(rms_db(out, 5.5, 7.5), -80.0);  // silence after the song
  }
}

// A song joined from two MP3s of 3 s each, of other rates (44.1 then 48 kHz) or layouts (mono then
// stereo): ffmpeg sets the music's graph up again at the change. Used from 0.5 s for 5 s with a
// fade in and out of 1 s, alone and under a video, the song's level in each stretch is what the
// same music gives from ffmpeg's own decode of the song at one rate and layout (kept as an MP3):
// faded in once at its start, not again at the change, and faded out at its end.
TEST(RenderBgm, ASongThatChangesPartWayFadesOnceAtEachEnd) {
  struct Part {
    int rate, channels;
  };
  struct Song {
    const char* name;
    Part parts[2];
  };
  const Song songs[] = {{"rate", {{44100, 2}, {48000, 2}}}, {"layout", {{48000, 1}, {48000, 2}}}};
  FfmpegBackend b;
  TempDir dir;
  make_video(dir.path / "video.mp4", 5.0, 10, 10, false);
  // Starting 0.5 s into the song puts the change, at 3 s of the song, at 2.5 s of the output. The
  // fades then cover 0 to 1 s and 4 to 5 s, so the change lies in the full-level stretch.
  const BgmClip clip{"song", 500000, 5500000, 0.0, 1000000, 1000000};
  for (const Song& s : songs) {
    SCOPED_TRACE(s.name);
    std::string list;
    for (const Part& p : s.parts) {
      const fs::path part = dir.path / fmt::format("{}-{}-{}.mp3", s.name, p.rate, p.channels);
      sh(fmt::format("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate={}:duration=3 -ac {} -c:a "
                     "libmp3lame {}",
                     p.rate, p.channels, quote(part)));
      list += "file " + quote(part) + "\n";
    }
    write_text(dir.path / "parts.txt", list);
    const fs::path song = dir.path / fmt::format("{}.mp3", s.name);
    // -c copy joins the MP3 frames as they are, so the change of rate or layout survives inside
    // the one file; encoding again would even it out. -safe 0 lets the list name absolute paths.
    sh("ffmpeg -v error -y -f concat -safe 0 -i " + quote(dir.path / "parts.txt") + " -c copy " + quote(song));
    // Kept as an MP3 too, so that the music alone goes through the same encoder as the song's.
    const fs::path decoded = dir.path / fmt::format("{}-decoded.mp3", s.name);
    sh("ffmpeg -v error -y -i " + quote(song) + " -ar 44100 -c:a libmp3lame " + quote(decoded));

    struct Row {
      const char* name;
      std::string file, reference;
    };
    const Row rows[] = {{"alone", "alone.mp3", "reference.mp3"}, {"under a video", "mixed.mp4", "reference.mp4"}};
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // The song and its reference go through the same call, so the way the music is decoded is
      // what can differ between them. The file name picks the method, so renaming "alone.mp3" in
      // the table means changing it here too.
      auto make = [&](const fs::path& from, const fs::path& out) {
        return row.file == "alone.mp3" ? b.render_bgm(from, clip, 5000000, out)
                                       : b.mix_bgm(dir.path / "video.mp4", from, clip, true, out);
      };
      // Both songs use the same output names in one folder, so the second song's runs must be able
      // to replace the first's files.
      const fs::path got = dir.path / row.file;
      const fs::path want = dir.path / row.reference;
      ASSERT_TRUE(make(song, got));
      ASSERT_TRUE(make(decoded, want));
      // Fading in, just after the change, full, fading out.
      for (const auto& [from, to] : {std::pair{0.2, 0.4}, {2.55, 2.85}, {3.2, 3.5}, {4.5, 4.8}}) {
        SCOPED_TRACE(from);
        // A fade-in started again at the change would show at 2.55 to 2.85 s, where its gain would
        // be just 0.05 to 0.35 while the reference is at full level.
        EXPECT_NEAR(rms_db(got, from, to), rms_db(want, from, to), 1.0);
      }
    }
  }
}

TEST(RenderBgm, Refusals) {
  FfmpegBackend b;
  TempDir dir;
  BgmClip clip{"song", 0, 1000000, 0.0, 0, 0};
  // The source is missing as well, so the code invalid_duration shows that the length is checked
  // before the file, and before the folder "x" is made.
  auto zero = b.render_bgm("/nonexistent.wav", clip, 0, dir.path / "x" / "a.wav");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code, "invalid_duration");
  EXPECT_FALSE(fs::exists(dir.path / "x"));
  auto missing = b.render_bgm(dir.path / "none.wav", clip, 1000000, dir.path / "a.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "source_missing");
  EXPECT_EQ(missing.error().message, "音频文件不存在");
  sh("ffmpeg -v error -y -f lavfi -i sine=duration=1 -c:a libvorbis " + quote(dir.path / "song.ogg"));
  auto vorbis = b.render_bgm(dir.path / "song.ogg", clip, 1000000, dir.path / "a.ogg");
  ASSERT_FALSE(vorbis);
  EXPECT_EQ(vorbis.error().code, "unsupported_audio");
  EXPECT_EQ(vorbis.error().message, "不能按原格式（vorbis）输出背景音乐");
  EXPECT_FALSE(fs::exists(dir.path / "a.ogg"));
  // The file exists but has no audio stream, which is told apart from a missing file by its own
  // code.
  auto no_audio = b.render_bgm(fx_silent(), clip, 1000000, dir.path / "a.m4a");
  ASSERT_FALSE(no_audio);
  EXPECT_EQ(no_audio.error().code, "audio_unreadable");
}

// Every MP3 ffmpeg can decode names its bit rate in its frame headers, so the song without one is
// the real song seen through a probe that hides the bit rate (ffmpeg itself still does the work).
TEST(RenderBgm, Mp3WithoutBitRateAt320k) {
  TempDir dir;
  sh("ffmpeg -v error -y -f lavfi -i sine=duration=1:sample_rate=44100 -c:a libmp3lame -b:a 64k " +
     quote(dir.path / "song.mp3"));
  // The script runs the real ffprobe by name through PATH and renames the key in its JSON, so the
  // backend, given the script by its path, finds no bit_rate.
  fs::path probe_without_rate = fake_tool(dir.path, "ffprobe", "ffprobe \"$@\" | sed 's/\"bit_rate\"/\"hidden\"/g'");
  FfmpegBackend b("ffmpeg", probe_without_rate);
  BgmClip clip{"song", 0, 1000000, 0.0, 0, 0};
  auto rendered = b.render_bgm(dir.path / "song.mp3", clip, 1000000, dir.path / "out.mp3");
  ASSERT_TRUE(rendered) << rendered.error().to_string();
  // Uses the plain ffprobe, not the script, as the bit rate has to be visible here.
  zo_basics::Command probe("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,bit_rate", "-of", "csv=p=0",
                                       (dir.path / "out.mp3").string()});
  auto out = run_tool(probe, "ffprobe");
  ASSERT_TRUE(out);
  // The song was made at 64k, so 320000 can't have been copied from it: it is the rate used when
  // none is known. The sample rate does stay the song's 44100.
  EXPECT_EQ(out->stdout_bytes, "mp3,44100,320000\n");
}

TEST(Stoppable, StopSetBeforeAssemblyStartsNothing) {
  FfmpegBackend b;
  TempDir dir;
  // The flag belongs to the backend and is set before the call, so the assembly must see it before
  // it runs ffmpeg.
  b.stop()->store(true);
  auto r = b.assemble_video({{fx_video(), 1000000}}, kProfile, dir.path / "out" / "final.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "cancelled");
  EXPECT_TRUE(dir_names(dir.path / "out").empty());
  // The refused assembly does not clear the flag: the backend still counts as stopped afterwards.
  auto c = b.check_stopped();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "已停止");
}

}  // namespace
