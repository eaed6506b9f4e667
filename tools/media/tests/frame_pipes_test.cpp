/*
 * Checks both directions of raw RGBA traffic with an ffmpeg child: a Decoder reads frames from its
 * output and pairs them with times parsed from its showinfo log lines, and an Encoder writes
 * frames to its input and names a file on finish. The first tests check the log, the time parser
 * and the argument lists without starting a process. Later ones run the real ffmpeg on the shared
 * clips, or a shell script in its place when a test needs an exact byte count, signal or exit
 * code. Cleanup is judged from outside, by whether the child's pid still exists and which files
 * remain in the folder.
 */
#include "zo_media/frame_pipes.hpp"

#include <future>

#include "../../../basics/src/test_seams.hpp"

#include <signal.h>

#include <cerrno>

#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/ffmpeg_input.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_media;
using namespace zo_media::render;
using namespace zo_test::media;
using zo_contracts::MediaAsset;
using zo_contracts::MediaKind;
using zo_contracts::Rational;

// A failed probe is recorded but does not stop the caller, since a fatal assertion cannot return
// from a function with a result. The asset then comes back with default info, so tests that depend
// on its size or kind assert that first.
MediaAsset asset_of(const FfmpegBackend& b, const fs::path& p) {
  MediaAsset a;
  a.id = "a";
  a.source_path = p.string();
  auto info = b.probe(p);
  EXPECT_TRUE(info) << info.error().to_string();
  if (info) a.info = *info;
  return a;
}

// A video asset of the given size that is never probed.
MediaAsset plain_asset(const fs::path& p, std::uint32_t w, std::uint32_t h, std::optional<Rational> tb = Rational{1, 10}) {
  MediaAsset a;
  a.id = "a";
  a.source_path = p.string();
  a.info.kind = MediaKind::video;
  a.info.width = w;
  a.info.height = h;
  a.info.duration_us = 1000000;
  a.info.time_base = tb;
  return a;
}

// What one drain of a decoder gave. Entry i of times and of sizes belong to the same frame, and an
// empty error means the stream reached its regular end.
struct Decoded {
  std::vector<std::int64_t> times;
  std::vector<std::size_t> sizes;
  std::optional<zo_contracts::ToolError> error;
};

// Tells apart the three answers of next_frame: an error, an empty optional for the end, and a
// frame. It has no limit of its own, so it relies on the decoder to reach one of the first two.
Decoded decode_all(Decoder& d) {
  Decoded out;
  for (;;) {
    auto f = d.next_frame();
    if (!f) {
      // Frames read before the failure stay in the result, so a test can check both how far
      // decoding got and why it stopped.
      out.error = f.error();
      return out;
    }
    if (!*f) return out;
    out.times.push_back((*f)->time_us);
    out.sizes.push_back((*f)->pixels.size());
  }
}

// Signal 0 delivers nothing and just looks the pid up. A child that has exited but has not been
// waited for still has its pid, so true means it was reaped as well as ended.
bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Directory order is unspecified, hence the sort before comparing. Names starting with a dot are
// listed too, so a leftover hidden temporary file makes a comparison fail.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Error log and frame times

TEST(FramePipes, ErrorLogKeepsItsTailAtACharacterBoundary) {
  struct Row {
    std::string name;
    std::string line;
    // Size of the log after the first cut. The cut aims at the last 8,000 bytes and moves forward
    // past a partial character: in the three-byte row, byte 4,003 is the middle of a character
    // that ends at 4,004, so text from 4,005 is kept, 12,003 - 4,005 = 7,998 bytes.
    std::size_t want_size;
  };
  const Row rows[] = {
      // 100-byte lines: 12,100 bytes, the cut at 4,100 is on a line start.
      {"ascii", std::string(99, 'a'), 8000},
      // 3,999-byte lines of "é": 15,996 bytes, the cut at 7,996 is the second byte of a character.
      {"two-byte", [] { std::string s; for (int i = 0; i < 1999; ++i) s += "é"; return s; }(), 7999},
      // "x" and 1,333 "€": 12,003 bytes, the cut at 4,003 is the second byte of a character.
      {"three-byte", [] { std::string s = "x"; for (int i = 0; i < 1333; ++i) s += "€"; return s; }(), 7998},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ErrorLog log;
    const std::string& line = row.line;
    std::string all;
    // Appends until the total first passes the limit, so exactly one cut has happened when the
    // loop ends. A second cut would make the sizes in the table wrong.
    while (all.size() <= kLogLimit) {
      append_log_line(log, line);
      all += line + "\n";
      // Up to and including the limit nothing may be dropped, and each line has gained one
      // newline.
      if (all.size() <= kLogLimit) {
        EXPECT_EQ(log.snapshot(), all);
      }
    }
    std::string got = log.snapshot();
    EXPECT_EQ(got.size(), row.want_size);
    EXPECT_TRUE(zo_contracts::json::valid_utf8(got));
    // The kept text has to be an unbroken suffix of what was written; size and valid UTF-8 alone
    // would also accept text from the wrong place.
    EXPECT_EQ(all.substr(all.size() - got.size()), got);
  }
}

TEST(FramePipes, ErrorLogCutNeverSplitsACharacter) {
  // Every offset of the cut inside a 4-byte character: the kept text always starts on a boundary.
  for (std::size_t pad = 0; pad < 4; ++pad) {
    SCOPED_TRACE(pad);
    ErrorLog log;
    append_log_line(log, std::string(pad, 'x'));
    std::string big;
    while (big.size() < kLogLimit) big += "😀";
    append_log_line(log, big);
    std::string got = log.snapshot();
    // The cut moves forward past at most three continuation bytes of a 4-byte character, so the
    // log may be up to three bytes shorter than kLogKeep but not longer.
    EXPECT_LE(got.size(), kLogKeep);
    EXPECT_GE(got.size(), kLogKeep - 3);
    EXPECT_TRUE(zo_contracts::json::valid_utf8(got));
    // The newline added by append_log_line is the newest byte and must survive, because trimming
    // takes from the front.
    EXPECT_EQ(got.back(), '\n');
  }
}

TEST(FramePipes, ShowinfoTimeTable) {
  struct Row {
    std::string line;
    // Time base of the stream, one tick in seconds. With 1/30000, a stamp of 1001 is 33,366.67
    // microseconds and rounds to 33367; with 1/600, a stamp of 7 is 11,666.67 and rounds to 11667.
    std::optional<Rational> tb;
    // Empty when the line gives no time. That holds for a line without pts_time even if its pts
    // and time base would be enough, and for a line logged by another filter.
    std::optional<std::int64_t> want;
  };
  const std::string pre = "[Parsed_showinfo_3 @ 0x55] ";
  const Row rows[] = {
      {pre + "n:   1 pts:   1001 pts_time:0.0333667 duration: 1001", Rational{1, 30000}, 33367},
      {pre + "n:   1 pts:      7 pts_time:0.0116667", Rational{1, 600}, 11667},
      // No time base: the seconds after pts_time:, halves away from zero.
      {pre + "n:   1 pts:      7 pts_time:0.0000025", std::nullopt, 3},
      {pre + "n:   1 pts:     -7 pts_time:-0.0000025", std::nullopt, -3},
      // A stamp that is no number falls back to the seconds.
      {pre + "n:   1 pts:NOPTS pts_time:1.5", Rational{1, 10}, 1500000},
      {pre + "n:   1 pts:NOPTS pts_time:NOPTS", Rational{1, 10}, std::nullopt},
      // Seconds that are no finite number give no time.
      {pre + "n:   1 pts:NOPTS pts_time:inf", std::nullopt, std::nullopt},
      {pre + "n:   1 pts:NOPTS pts_time:nan", Rational{1, 10}, std::nullopt},
      {pre + "n:   1 pts:20", Rational{1, 10}, std::nullopt},
      {"[Parsed_scale_2 @ 0x55] n:1 pts:20 pts_time:2", Rational{1, 10}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(showinfo_time_us(row.line, row.tb), row.want);
  }
}

// ---------------------------------------------------------------------------------------------
// Command lines

TEST(FramePipes, DecoderCommandLines) {
  FfmpegBackend b;
  const std::string formats(zo_media::detail::kMediaFormats);
  const fs::path src = "/m/clip.mp4";
  MediaAsset video = plain_asset(src, 160, 120);
  // 40 ms is 0.4 of this asset's 1/10 s tick, so it cannot be subtracted as whole ticks. The
  // expected filter therefore shifts by seconds divided by TB.
  video.info.start_time_us = 40000;
  const std::vector<std::string> tail = {"-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"};
  // Builds the full expected list. For a still, the one-frame limit goes between the two halves of
  // the tail, because the comparison is by exact position.
  auto with_tail = [&](std::vector<std::string> v, bool still) {
    v.insert(v.end(), tail.begin(), tail.begin() + 2);
    if (still) v.insert(v.end(), {"-frames:v", "1"});
    v.insert(v.end(), tail.begin() + 2, tail.end());
    return v;
  };
  // The input is sought to 1.5 s while -copyts keeps the source's stamps, so after setpts has
  // moved the start to 0 the trim can still name 1.5 to 2.0 on the clip's own clock. Trimming
  // before the shift would select a range 40 ms off.
  auto args = decoder_args(b, video, src, 1500000, 2000000);
  ASSERT_TRUE(args) << args.error().to_string();
  EXPECT_EQ(*args, with_tail({"-hide_banner", "-nostdin", "-v", "info", "-copyts", "-ss", "1.500000", "-protocol_whitelist",
                              "file,pipe", "-format_whitelist", formats, "-i", "file:/m/clip.mp4", "-an", "-map", "0:v:0", "-vf",
                              "setpts=PTS-0.040000/TB,showinfo@read=checksum=0,trim=start=1.500000:end=2.000000,scale=160:120,format=rgba,"
                              "showinfo"},
                             false));
  // A start on the stream's ticks shifts by whole ticks: 1.466667 s is 132000 ticks of 1/90000 s.
  MediaAsset ts = plain_asset(src, 160, 120, Rational{1, 90000});
  ts.info.start_time_us = 1466667;
  args = decoder_args(b, ts, src, 1000000, 2000000);
  ASSERT_TRUE(args) << args.error().to_string();
  // Index 17 is the value of -vf. It sits there because the nonzero start adds -ss and its value
  // earlier in the list. The size is asserted first, as indexing past the end would be undefined.
  ASSERT_GT(args->size(), 17u);
  EXPECT_EQ((*args)[17], "setpts=PTS-(132000),showinfo@read=checksum=0,trim=start=1.000000:end=2.000000,scale=160:120,format=rgba,showinfo");
  // A range from 0 seeks nowhere.
  args = decoder_args(b, video, src, 0, 500000);
  ASSERT_TRUE(args);
  EXPECT_EQ(std::find(args->begin(), args->end(), "-ss"), args->end());

  // An image has no timeline, so the same range as above leaves no seek, shift or trim in the
  // command; the one-frame limit ends the output instead.
  MediaAsset still = plain_asset("/m/p.png", 200, 100);
  still.info.kind = MediaKind::image;
  args = decoder_args(b, still, "/m/p.png", 1500000, 2000000);
  ASSERT_TRUE(args) << args.error().to_string();
  EXPECT_EQ(*args, with_tail({"-hide_banner", "-nostdin", "-v", "info", "-copyts", "-protocol_whitelist", "file,pipe",
                              "-format_whitelist", formats, "-i", "file:/m/p.png", "-an", "-map", "0:v:0", "-vf",
                              "scale=200:100,format=rgba,showinfo"},
                             true));
}

TEST(FramePipes, EncoderCommandLines) {
  const std::string formats(zo_media::detail::kMediaFormats);
  EncodeJob job;
  job.profile.width = 1280;
  job.profile.height = 720;
  job.profile.frame_rate = Rational{30000, 1001};
  job.source = "/m/clip.mp4";
  // The range covers 1.5 s of source, which atempo=2 turns into the 0.75 s of duration_us. The
  // atrim end is out minus in on the source's clock, while -t carries the duration after the speed
  // change.
  job.in_us = 1500000;
  job.out_us = 3000000;
  job.start_us = 250000;
  job.duration_us = 750000;
  job.speed_chain = "atempo=2,";
  // The source rows read their sound from this file. job.source appears in none of the expected
  // lists.
  job.placed_sound = "/t/sound.nut";
  // ffmpeg applies options to the input that follows them, so format, size and rate must stand
  // before pipe:0. Raw video has no header from which they could be read.
  const std::vector<std::string> head = {"-hide_banner", "-nostdin", "-y", "-v", "error", "-copyts", "-f", "rawvideo",
                                         "-pix_fmt", "rgba", "-s", "1280x720", "-framerate", "30000/1001", "-i",
                                         "pipe:0"};
  const std::vector<std::string> out = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p",
                                        "-c:a", "aac", "-ar", "48000", "-ac", "2", "-video_track_timescale", "90000",
                                        "-movflags", "+faststart", "-r", "30000/1001", "-color_range", "tv",
                                        "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                                        "file:/o/.t.mp4"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b, const std::vector<std::string>& c) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };
  // The drawn RGB converted with the HD output's matrix.
  const std::string to709 = "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p";
  // The rows differ in the middle of the command, where the second input, the stream mapping and
  // the filters stand. The pipe is input 0 and the sound input 1, which is why the maps read 0:v:0
  // and 1:a:0.
  struct Row {
    std::string name;
    EncoderAudio audio;
    std::int64_t in_us;
    std::vector<std::string> middle;
  };
  const Row rows[] = {
      {"silent", EncoderAudio::silent, 1500000,
       {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000", "-map", "0:v:0", "-map", "1:a:0", "-t",
        "0.750000", "-af", "atrim=duration=0.750000,asetpts=PTS-STARTPTS", "-vf", to709}},
      // The source's sound placed by its stamps with the in-point at 0 (its file made before):
      // each frame where its stamp puts it past 10 ms, the first on 0.
      {"source", EncoderAudio::source, 1500000,
       {"-async", "1", "-adrift_threshold", "0.03", "-protocol_whitelist", "file,pipe", "-format_whitelist", formats,
        "-i", "file:/t/sound.nut", "-map", "0:v:0",
        "-map", "1:a:0", "-t", "0.750000", "-af", "atrim=start=0:end=1.500000,atempo=2,aresample=48000,apad", "-vf",
        to709}},
      {"source from 0", EncoderAudio::source, 0,
       {"-async", "1", "-adrift_threshold", "0.03", "-protocol_whitelist", "file,pipe", "-format_whitelist", formats,
        "-i", "file:/t/sound.nut", "-map", "0:v:0",
        "-map", "1:a:0", "-t", "0.750000", "-af", "atrim=start=0:end=3.000000,atempo=2,aresample=48000,apad", "-vf",
        to709}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One job serves all rows, so both fields that vary are set each time. With in_us at 0 the
    // atrim end becomes 3.000000, yet -t still holds the output to 0.75 s.
    job.audio = row.audio;
    job.in_us = row.in_us;
    auto args = encoder_args(job, "/o/.t.mp4");
    ASSERT_TRUE(args) << args.error().to_string();
    EXPECT_EQ(*args, join(head, row.middle, out));
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding with ffmpeg

TEST(FramePipes, DecodesAClipWithExactTimes) {
  FfmpegBackend b;
  auto a = asset_of(b, fx_video());
  ASSERT_EQ(a.info.width, 160u);
  struct Row {
    std::int64_t in_us, out_us;
    std::vector<std::int64_t> times;
  };
  // The end of a range is exclusive: at 10 fps, 300000 to 600000 gives the frames at 300000,
  // 400000 and 500000, not the one at 600000.
  const Row rows[] = {
      {0, 1000000, {0, 100000, 200000, 300000, 400000, 500000, 600000, 700000, 800000, 900000}},
      {300000, 600000, {300000, 400000, 500000}},
      {2000000, 3000000, {}},  // past the end: no picture, a regular end
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in_us);
    auto d = Decoder::open(b, a, row.in_us, row.out_us);
    // Opening succeeds even for the range past the end, because that ffmpeg ends without writing a
    // picture shows up first when frames are read.
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->frame_size(), 160u * 120u * 4u);
    auto got = decode_all(*d);
    ASSERT_FALSE(got.error) << got.error->to_string();
    EXPECT_EQ(got.times, row.times);
    for (auto s : got.sizes) EXPECT_EQ(s, 160u * 120u * 4u);
    // The log keeps the showinfo lines along with ffmpeg's other messages, although they also
    // serve as the source of the frame times.
    EXPECT_NE(d->log_text().find("showinfo"), std::string::npos);
  }
}

TEST(FramePipes, FramesCarryThePicture) {
  FfmpegBackend b;
  auto a = asset_of(b, fx_video());
  auto d = Decoder::open(b, a, 0, 1000000);
  ASSERT_TRUE(d);
  auto f = d->next_frame();
  // Two checks in one: the read did not fail, and it gave a frame and not the end of the stream.
  ASSERT_TRUE(f && *f);
  const auto& px = (*f)->pixels;
  // testsrc2 is colourful and fully opaque.
  std::size_t opaque = 0, dark = 0;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    opaque += px[i + 3] == 255;
    dark += px[i] < 16 && px[i + 1] < 16 && px[i + 2] < 16;
  }
  EXPECT_EQ(opaque, px.size() / 4);
  // Fails when the whole picture is near black, as it would be if the bytes had the right count
  // and alpha but no image in them.
  EXPECT_LT(dark, px.size() / 4);
}

TEST(FramePipes, DecodesAStillIntoOneFrame) {
  FfmpegBackend b;
  auto a = asset_of(b, fx_png());
  ASSERT_EQ(a.info.kind, MediaKind::image);
  // The asset lasts three seconds on the timeline, but a still is decoded once, at time 0; showing
  // it for longer is not the decoder's work.
  auto d = Decoder::open(b, a, 0, 3000000);
  ASSERT_TRUE(d) << d.error().to_string();
  auto got = decode_all(*d);
  ASSERT_FALSE(got.error) << got.error->to_string();
  EXPECT_EQ(got.times, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(got.sizes, (std::vector<std::size_t>{200u * 100u * 4u}));
}

TEST(FramePipes, DecodesAHeifStillThroughLibheif) {
  if (!have_heif_enc()) GTEST_SKIP() << "heif-enc not installed";
  TempDir dir;
  make_still(dir.path / "src.png", "160x120");
  // A failed command records a fatal failure inside sh, which returns from sh alone, so this test
  // goes on and the probe below reports an error as well.
  sh("heif-enc -o " + quote(dir.path / "IMG_0001.HEIC") + " " + quote(dir.path / "src.png"));
  FfmpegBackend b;
  auto a = asset_of(b, dir.path / "IMG_0001.HEIC");
  // An empty range still yields the picture, because a still is not trimmed to its range.
  auto d = Decoder::open(b, a, 0, 0);
  ASSERT_TRUE(d) << d.error().to_string();
  auto got = decode_all(*d);
  ASSERT_FALSE(got.error) << got.error->to_string();
  EXPECT_EQ(got.times, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(got.sizes, (std::vector<std::size_t>{160u * 120u * 4u}));
}

TEST(FramePipes, MissingSourceFailsWithFfmpegsMessage) {
  TempDir dir;
  FfmpegBackend b;
  // Built without a probe, which would already fail on a file that does not exist and hide the
  // decoder's own error.
  auto a = plain_asset(dir.path / "missing.mp4", 160, 120);
  auto d = Decoder::open(b, a, 0, 1000000);
  // Starting the child works whether or not its source exists. The missing file is reported on the
  // first read, once ffmpeg has ended.
  ASSERT_TRUE(d) << d.error().to_string();
  auto f = d->next_frame();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code, "media_error");
  EXPECT_EQ(f.error().message, "FFmpeg 解码失败");
  ASSERT_TRUE(f.error().details);
  EXPECT_NE(f.error().details->find("No such file or directory"), std::string::npos) << *f.error().details;
}

TEST(FramePipes, ZeroSizedPictureIsRefused) {
  FfmpegBackend b;
  // A width of 0 makes a frame of 0 bytes, with which a reader could not tell one frame from the
  // next. The refusal comes from open, before a frame is asked for.
  auto d = Decoder::open(b, plain_asset("/m/x.mp4", 0, 120), 0, 1000000);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "FFmpeg 解码失败");
}

TEST(FramePipes, DroppingADecoderMidStreamEndsItsChild) {
  FfmpegBackend b;
  auto a = asset_of(b, fx_long());
  pid_t pid = -1;
  {
    auto d = Decoder::open(b, a, 0, 4000000);
    ASSERT_TRUE(d);
    // Taken now because the decoder no longer exists when the pid is checked. Four seconds at 10
    // fps are 40 frames of 76,800 bytes, about 3 MB, so one read leaves far more than a pipe
    // holds.
    pid = d->pid();
    auto f = d->next_frame();
    ASSERT_TRUE(f && *f);
    // ffmpeg is blocked on the full pipe with frames left to write.
    EXPECT_FALSE(process_gone(pid));
  }
  // There is no polling here, so the destructor must have both killed and reaped the child by the
  // time the scope ends.
  EXPECT_TRUE(process_gone(pid));
}

// ---------------------------------------------------------------------------------------------
// Decoding with a stand-in ffmpeg

TEST(FramePipes, FramesAndTimesPairInOrder) {
  TempDir dir;
  // Three 1x1 frames; the second showinfo line has no time, so the third frame has none left.
  auto tool = fake_tool(dir.path, "ffmpeg",
                        "echo '[Parsed_showinfo_4 @ 0x1] n:   0 pts:      0 pts_time:0' >&2\n"
                        "echo '[Parsed_showinfo_4 @ 0x1] n:   1 pts:NOPTS pts_time:NOPTS' >&2\n"
                        "printf '[Parsed_showinfo_4 @ 0x1] n:   2 pts:     20 pts_time:2\\r\\n' >&2\n"
                        "printf '\\001\\002\\003\\004\\005\\006\\007\\010\\011\\012\\013\\014'");
  // The script ignores its arguments, so the range given to open below does not filter what it
  // prints, and the frame at 2 s still arrives.
  FfmpegBackend b(tool, "ffprobe");
  auto d = Decoder::open(b, plain_asset(dir.path / "x.mp4", 1, 1), 0, 1000000);
  ASSERT_TRUE(d) << d.error().to_string();
  auto got = decode_all(*d);
  // Times are taken in the order they arrive and a line without one adds no entry, so the second
  // frame gets the third line's time: 20 ticks of 1/10 s, or 2000000. The carriage return before
  // that line's newline does no harm.
  EXPECT_EQ(got.times, (std::vector<std::int64_t>{0, 2000000}));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code, "media_error");
  EXPECT_EQ(got.error->message, "解码帧缺少源时间戳");
  // The third frame's pixels are complete, but the log has ended and no time is left to wait for.
  // It is reported as an error and not delivered with a made-up time.
  EXPECT_EQ(got.error->details, std::optional<std::string>("receiving on a closed channel"));
}

// A decoder that the kernel holds past its kill (its kills held here, as the kernel holds a SIGKILL
// for a child in an uninterruptible wait), with a frame read waiting on another thread: interrupting
// it ends that read, and dropping it returns, the child still held; once its kill takes effect it
// is reaped.
TEST(FramePipes, AnInterruptedDecoderTheKernelHoldsEndsItsReadAndItsDrop) {
  TempDir dir;
  // The script writes its pid under a temporary name and then renames it, so once this file exists
  // its content is complete. Since exec keeps the pid, the number also names the sleep that
  // follows.
  const fs::path held = dir.path / "held";
  auto tool = fake_tool(dir.path, "ffmpeg",
                        "echo '[Parsed_showinfo_4 @ 0x1] n:0 pts:0 pts_time:0' >&2\n"
                        "printf '\\001\\002\\003\\004'\n"
                        "echo $$ > '" + held.string() + ".tmp'; mv '" + held.string() + ".tmp' '" + held.string() +
                            "'\nexec sleep 120");
  FfmpegBackend b(tool, "ffprobe");
  auto opened = Decoder::open(b, plain_asset(dir.path / "x.mp4", 1, 1), 0, 1000000);
  ASSERT_TRUE(opened) << opened.error().to_string();
  // Held in an optional so that the test can destroy the decoder at a chosen moment, while the
  // other thread's result is still pending or just done.
  std::optional<Decoder> d(std::move(*opened));
  // Takes the one frame the script prints, so the next read has nothing to return and must wait on
  // the child.
  auto first = d->next_frame();
  ASSERT_TRUE(first && *first) << (first ? "the end" : first.error().to_string());
  for (int i = 0; i < 3000 && !fs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(held));
  const pid_t pid = static_cast<pid_t>(std::stol(read_text(held)));
  // Must be in place before the interrupt, or the kill would take effect at once and the held
  // state would not arise.
  zo_basics::HeldChildKills kills;
  // The interrupt may land before this read begins or while it is waiting. Both orders have to end
  // in the same cancelled error.
  auto second = std::async(std::launch::async, [&] { return d->next_frame(); });
  d->interrupt();
  // The limit is shorter than the child's 120 s sleep, so a read that merely waited for the child
  // to finish would time out here.
  const bool ended = second.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Destroyed only once the read has returned, since the other thread uses this object until then.
  if (ended) d.reset();
  // Sampled before the release, to prove that the read and the drop finished while the child was
  // still there.
  const bool still_held = !process_gone(pid);
  // Released before the result is fetched, so that a read stuck on the held child can still end
  // and the test fails instead of hanging.
  kills.release();
  EXPECT_TRUE(ended) << "the read waited for the held child";
  EXPECT_TRUE(still_held) << "answered only once the child had gone";
  auto got = second.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "cancelled") << got.error().to_string();
  // Does nothing if the decoder was already dropped above; after a timeout this is where it goes.
  d.reset();
  bool reaped = false;
  // The drop returned without the child being gone, so reaping happens later and is polled for, up
  // to about 30 s.
  for (int i = 0; i < 3000 && !(reaped = process_gone(pid)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(reaped);
}

// A decoder whose output ends inside a frame: the child is reaped, and how it ended and its last
// words are the details; the short read itself is named only when the child did not fail.
TEST(FramePipes, OutputEndingInsideAFrameNamesHowTheDecoderEnded) {
  struct Row {
    std::string name;
    std::string end;  // the stand-in's last command, after a frame and a half
    std::string named;
    bool short_read_named;
    // The out-of-memory killer's way is a resource that ran out.
    std::string code = "io_error";
  };
  const Row rows[] = {
      {"it exits 0", "exit 0", "exited with code 0", true},
      {"it exits 2", "exit 2", "exited with code 2", false},
      {"killed mid-read", "kill -KILL $$", "ended by SIGKILL: the system may have run out of memory", false,
       "resource_exhausted"},
      {"ended by a signal mid-read", "kill -TERM $$", "ended by SIGTERM", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // Prints six bytes where a 1x1 RGBA frame takes four: one whole frame with its time, then half
    // of a second one.
    auto tool = fake_tool(dir.path, "ffmpeg",
                          "echo '[Parsed_showinfo_4 @ 0x1] n:0 pts:0 pts_time:0' >&2\n"
                          "printf '\\001\\002\\003\\004\\005\\006'\n"
                          "echo 'decoding the second frame' >&2\n" +
                              row.end);
    FfmpegBackend b(tool, "ffprobe");
    auto d = Decoder::open(b, plain_asset(dir.path / "x.mp4", 1, 1), 0, 1000000);
    ASSERT_TRUE(d);
    auto got = decode_all(*d);
    EXPECT_EQ(got.times, (std::vector<std::int64_t>{0}));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->code, row.code);
    EXPECT_EQ(got.error->message, row.code == "io_error" ? "文件读取或写入失败" : "系统资源不足，这项工作未能完成");
    const std::string details = got.error->details.value_or("");
    // The details have a fixed order: how the child ended, then its log, then the short read if it
    // is named.
    EXPECT_TRUE(details.starts_with(row.named + "\n")) << details;
    EXPECT_NE(details.find("decoding the second frame"), std::string::npos) << details;
    // Compared as a boolean so that both directions are checked: the short read must be last after
    // exit 0 and must not end the details in the other rows.
    EXPECT_EQ(details.ends_with("failed to fill whole buffer"), row.short_read_named) << details;
  }
}

// A tool body that prints a line of bad UTF-8, then far more than a pipe holds, then a last bad
// line, and exits 1: a reader that stopped at the first bad line would leave it blocked forever.
const std::string kNoisyFailure =
    "printf '\\377 first\\n' >&2\n"
    "i=0; while [ $i -lt 3000 ]; do echo 'filler filler filler filler filler filler filler filler' >&2; "
    "i=$((i+1)); done\n"
    "printf '\\376 last\\n' >&2\n";

TEST(FramePipes, DecoderLogReaderDrainsPastBadText) {
  TempDir dir;
  auto tool = fake_tool(dir.path, "ffmpeg", kNoisyFailure + "exit 1");
  FfmpegBackend b(tool, "ffprobe");
  auto d = Decoder::open(b, plain_asset(dir.path / "x.mp4", 1, 1), 0, 1000000);
  ASSERT_TRUE(d);
  // The script writes no pixels, so the output closes exactly at a frame boundary. The exit code
  // is what makes this an error and not a regular end.
  auto f = d->next_frame();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "FFmpeg 解码失败");
  ASSERT_TRUE(f.error().details);
  const std::string& log = *f.error().details;
  EXPECT_LE(log.size(), kLogLimit);
  // Byte 0xFE cannot occur in UTF-8 and is replaced by U+FFFD, the three bytes EF BF BD. The
  // filler is 3,000 lines of 56 bytes, 168,000 in all, so finding the last line shows the reader
  // kept going to the end.
  EXPECT_TRUE(log.ends_with("filler\n\xEF\xBF\xBD last\n")) << log.substr(log.size() - 40);
}

// ---------------------------------------------------------------------------------------------
// Encoding

EncodeJob small_job(const fs::path& out) {
  EncodeJob job;
  job.profile.width = 160;
  job.profile.height = 120;
  job.profile.frame_rate = Rational{10, 1};
  // 0.3 s at 10 fps is three frames, which is the number the encoding tests send.
  job.duration_us = 300000;
  job.output = out;
  return job;
}

// One opaque frame in a single colour, four bytes per pixel, with the dimensions fixed to those of
// small_job.
std::vector<std::uint8_t> solid(std::uint8_t r, std::uint8_t g, std::uint8_t bl) {
  std::vector<std::uint8_t> px(160 * 120 * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = bl;
    px[i + 3] = 255;
  }
  return px;
}

TEST(FramePipes, EncodesThreeFramesIntoAnMp4) {
  TempDir dir;
  FfmpegBackend b;
  struct Row {
    std::string name;
    EncoderAudio audio;
    std::int64_t in_us;
  };
  const Row rows[] = {{"silent", EncoderAudio::silent, 0}, {"source", EncoderAudio::source, 200000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path out = dir.path / (row.name + ".mp4");
    auto job = small_job(out);
    job.audio = row.audio;
    job.source = fx_video();
    job.in_us = row.in_us;
    // The source range is as long as the output, 0.3 s, so no speed change is involved, and it
    // stays inside the one-second clip even with the 0.2 s start.
    job.out_us = row.in_us + 300000;
    auto enc = Encoder::start(b, job);
    ASSERT_TRUE(enc) << enc.error().to_string();
    for (auto px : {solid(255, 0, 0), solid(0, 255, 0), solid(0, 0, 255)}) {
      auto w = enc->write_frame(px);
      ASSERT_TRUE(w) << w.error().to_string();
    }
    auto done = enc->finish();
    ASSERT_TRUE(done) << done.error().to_string();

    auto probe = run_tool(zo_basics::Command{"ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                                                         "stream=codec_type,codec_name,width,height,nb_read_frames", "-of",
                                                         "csv=p=0", out.string()}},
                          "ffprobe");
    ASSERT_TRUE(probe) << probe.error().to_string();
    // ffprobe prints fields in its own order, with the codec name before the type, whatever order
    // they were asked for. The final 3 is the count of frames it actually decoded.
    EXPECT_NE(probe->stdout_bytes.find("h264,video,160,120,3"), std::string::npos) << probe->stdout_bytes;
    EXPECT_NE(probe->stdout_bytes.find("aac,audio"), std::string::npos) << probe->stdout_bytes;
  }
  // Nothing but the two finished files.
  EXPECT_EQ(entries(dir.path), (std::vector<fs::path>{"silent.mp4", "source.mp4"}));
}

// A still handed over once and repeated by the encoder is the file of its frames sent one by one.
TEST(FramePipes, AStillSentOnceEncodesAsItsFramesSentInTurn) {
  TempDir dir;
  FfmpegBackend b;
  std::vector<std::uint8_t> picture(160 * 120 * 4);
  // Every fourth byte is alpha and stays opaque. The others vary along the picture and wrap at
  // 256: byte 200 is 1400 / 3 = 466, stored as 210.
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(i * 7 / 3);
  // With still_frames at 0 the caller sends each frame; with 3 it sends one and the encoder
  // repeats it. The assertions in here leave just the lambda, but they still mark the test as
  // failed.
  auto encode = [&](const fs::path& out, std::int64_t still_frames, int writes) {
    auto job = small_job(out);
    job.still_frames = still_frames;
    auto enc = Encoder::start(b, job);
    ASSERT_TRUE(enc) << enc.error().to_string();
    for (int i = 0; i < writes; ++i) ASSERT_TRUE(enc->write_frame(picture));
    auto done = enc->finish();
    ASSERT_TRUE(done) << done.error().to_string();
  };
  encode(dir.path / "in-turn.mp4", 0, 3);
  encode(dir.path / "once.mp4", 3, 1);
  // Compares the files byte for byte. read_text gives an empty string for a missing file, so two
  // failed encodes would look equal here; the assertions inside encode report that case.
  EXPECT_EQ(read_text(dir.path / "once.mp4"), read_text(dir.path / "in-turn.mp4"));
}

// An encoder that ends while frames are still written (past a file size limit, killed by the
// out-of-memory killer, exiting): the child is reaped, and how it ended and its last words name the
// failure, as they do at the trailer; the broken pipe only when it exited 0.
TEST(FramePipes, AnEncoderEndingMidStreamIsNamedByHowItEnded) {
  struct Row {
    std::string name;
    std::string end;  // the stand-in's last command, after it has read some frames
    std::string code;
    std::vector<std::string> said;
    bool pipe_named;
  };
  const Row rows[] = {
      {"past the file size limit",
       "kill -XFSZ $$",
       "io_error",
       {"; ended by SIGXFSZ: a file grew past the file size limit", "frame=    2 encoding"},
       false},
      {"killed",
       "kill -KILL $$",
       "resource_exhausted",
       {"ended by SIGKILL: the system may have run out of memory\n", "frame=    2 encoding"},
       false},
      {"exits 3", "exit 3", "media_error", {"exited with code 3\n", "frame=    2 encoding"}, false},
      {"exits 0", "exit 0", "media_error", {"exited with code 0\n", "frame=    2 encoding", "Broken pipe"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // Takes 200,000 bytes, about 2.6 frames of 76,800, before it ends, so the stream breaks inside
    // a frame after earlier writes have succeeded.
    auto tool =
        fake_tool(dir.path, "ffmpeg", "echo 'frame=    2 encoding' >&2\nhead -c 200000 > /dev/null\n" + row.end);
    FfmpegBackend b(tool, "ffprobe");
    auto enc = Encoder::start(b, small_job(dir.path / "clip.mp4"));
    ASSERT_TRUE(enc) << enc.error().to_string();
    // Far more than the stand-in reads and the pipe holds: a write fails once it has ended.
    zo_contracts::Result<void> w;
    // Starts as a success and stops at the first failure. 200 frames are about 15 MB, so the loop
    // ends even if no error comes. An early write may succeed after the child has gone, if the
    // pipe took it before.
    for (int i = 0; i < 200 && w; ++i) w = enc->write_frame(solid(9, 9, 9));
    ASSERT_FALSE(w) << "every frame was taken";
    EXPECT_EQ(w.error().code, row.code) << w.error().to_string();
    EXPECT_EQ(w.error().message, row.code == "io_error"             ? "文件读取或写入失败"
                                 : row.code == "resource_exhausted" ? "系统资源不足，这项工作未能完成"
                                                                    : "无法向 FFmpeg 写入渲染画面");
    const std::string details = w.error().details.value_or("");
    if (row.code == "io_error") {
      // The file size failure also names a path inside the output folder, ahead of how the child
      // ended.
      EXPECT_TRUE(details.starts_with("File too large: " + dir.path.string() + "/")) << details;
    }
    for (const std::string& text : row.said) EXPECT_NE(details.find(text), std::string::npos) << details;
    EXPECT_EQ(details.find("Broken pipe") != std::string::npos, row.pipe_named) << details;
  }
}

TEST(FramePipes, EncoderDroppedBeforeFinishLeavesNoFile) {
  TempDir dir;
  FfmpegBackend b;
  pid_t pid = -1;
  {
    auto enc = Encoder::start(b, small_job(dir.path / "clip.mp4"));
    ASSERT_TRUE(enc);
    pid = enc->pid();
    // Gives ffmpeg a frame to work on, so the drop happens during an encode and not just after a
    // start.
    ASSERT_TRUE(enc->write_frame(solid(9, 9, 9)));
  }
  EXPECT_TRUE(process_gone(pid));
  // An encoder dropped without finish has to remove its unfinished output as well as end its
  // child.
  EXPECT_TRUE(entries(dir.path).empty());
}

TEST(FramePipes, FailedEncodeKeepsDrainingAndLeavesNoFile) {
  TempDir dir;
  // Writes a partial file under the name it is given, reads its input and fails noisily.
  auto tool = fake_tool(dir.path, "ffmpeg",
                        "for a; do last=$a; done; printf partial > \"${last#file:}\"\n" + kNoisyFailure +
                            "cat > /dev/null; exit 1");
  // A folder of its own for the output, because the script itself lies in the parent and would
  // show up in the listing.
  fs::path out_dir = dir.path / "out";
  fs::create_directories(out_dir);
  FfmpegBackend b(tool, "ffprobe");
  auto enc = Encoder::start(b, small_job(out_dir / "clip.mp4"));
  ASSERT_TRUE(enc);
  // The script reads its input only after writing its noise to stderr. A frame of 76,800 bytes
  // exceeds a default 64 KiB Linux pipe, so this write can complete only if the log is drained at
  // the same time.
  ASSERT_TRUE(enc->write_frame(solid(1, 2, 3)));
  // The script's cat ends when its input closes, so finish has to close the pipe before it waits
  // for the exit code, or both sides would wait for each other.
  auto done = enc->finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "media_error");
  EXPECT_EQ(done.error().message, "FFmpeg 视频编码失败");
  ASSERT_TRUE(done.error().details);
  EXPECT_TRUE(done.error().details->ends_with("filler\n\xEF\xBF\xBD last\n"));
  enc = std::unexpected(zo_contracts::ToolError("x", "y"));  // drop the spent encoder
  EXPECT_TRUE(entries(out_dir).empty());
}

TEST(FramePipes, WritingToAnEncoderThatQuitIsAnError) {
  TempDir dir;
  auto tool = fake_tool(dir.path, "ffmpeg", "exit 0");
  FfmpegBackend b(tool, "ffprobe");
  auto enc = Encoder::start(b, small_job(dir.path / "clip.mp4"));
  ASSERT_TRUE(enc);
  // Far more than a pipe holds: the write only ends when the reader is gone.
  std::vector<std::uint8_t> big(4 << 20, 7);
  auto w = enc->write_frame(big);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "media_error");
  EXPECT_EQ(w.error().message, "无法向 FFmpeg 写入渲染画面");
  ASSERT_TRUE(w.error().details);
  // Error 32 is EPIPE on Linux. The write has to come back as an ordinary error, without SIGPIPE
  // ending the test process.
  EXPECT_NE(w.error().details->find("os error 32"), std::string::npos) << *w.error().details;
}

}  // namespace
