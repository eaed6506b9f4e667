// The shake analysis on real ffmpeg: tiny clips made with lavfi at test time, and a fake ffmpeg
// script for the ways a frame pipe can end.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zo_basics/atomic_write.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/ffmpeg_input.hpp"
#include "zo_shake/analysis.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_test::media;
using zo_contracts::MediaAsset;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::ShakeOptions;
using zo_contracts::analysis::ShakeResult;
using zo_contracts::analysis::TimeRange;
namespace analysis = zo_shake::analysis;

// A still testsrc2 picture, 480×270, from which each clip crops a moving 320×180 window at 20 fps
// for 3 s. The crop works on the RGB picture, so every position is exact.
ZO_MEDIA_FIXTURE(fx_picture, "picture.png",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=480x270:rate=1 -frames:v 1 "
                    "-update 1 " + quote(out)))

void crop_clip(const fs::path& out, const std::string& x, const std::string& y) {
  sh("ffmpeg -hide_banner -nostdin -y -v error -loop 1 -framerate 20 -i " + quote(fx_picture()) +
     " -t 3 -vf \"crop=w=320:h=180:x='" + x + "':y='" + y + "'\" -c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
     quote(out));
}

// No camera motion at all.
ZO_MEDIA_FIXTURE(fx_still_clip, "still.mp4", crop_clip(out, "40", "40"))
// Back and forth by up to 12 px at 4 Hz and up and down by up to 8 px at 3 Hz.
ZO_MEDIA_FIXTURE(fx_shaky_clip, "shaky.mp4", crop_clip(out, "40+12*sin(2*PI*4*t)", "40+8*cos(2*PI*3*t)"))
// A steady pan to the right by 40 px a second (20 px a second at the analysis size).
ZO_MEDIA_FIXTURE(fx_pan_clip, "pan.mp4", crop_clip(out, "10+40*t", "40"))
// The pan stored with a quarter-turn display rotation: upright it moves along the long side.
ZO_MEDIA_FIXTURE(fx_rotated_pan, "pan-rotated.mp4",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -i " + quote(fx_pan_clip()) +
                    " -c copy -metadata:s:v:0 rotate=90 " + quote(out)))

// Camera-like clips at a given frame rate for 3 s: a 320×180 window cropped from a wider still
// picture, as libx264 stores them.
ZO_MEDIA_FIXTURE(fx_wide_picture, "wide-picture.png",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=640x270:rate=1 -frames:v 1 "
                    "-update 1 " + quote(out)))
void camera_clip(const fs::path& out, int rate, const std::string& x, const std::string& y) {
  sh("ffmpeg -hide_banner -nostdin -y -v error -loop 1 -framerate " + std::to_string(rate) + " -i " +
     quote(fx_wide_picture()) + " -t 3 -vf \"crop=w=320:h=180:x='" + x + "':y='" + y +
     "'\" -c:v libx264 -pix_fmt yuv420p " + quote(out));
}
// A steady pan to the right by exactly 2 px a frame.
ZO_MEDIA_FIXTURE(fx_pan_24, "pan-24.mp4", camera_clip(out, 24, "10+2*n", "40"))
ZO_MEDIA_FIXTURE(fx_pan_25, "pan-25.mp4", camera_clip(out, 25, "10+2*n", "40"))
ZO_MEDIA_FIXTURE(fx_pan_30, "pan-30.mp4", camera_clip(out, 30, "10+2*n", "40"))
ZO_MEDIA_FIXTURE(fx_pan_50, "pan-50.mp4", camera_clip(out, 50, "10+2*n", "40"))
// The shake of the shaky clip, at 30 fps.
ZO_MEDIA_FIXTURE(fx_shaky_30, "shaky-30.mp4", camera_clip(out, 30, "40+12*sin(2*PI*4*t)", "40+8*cos(2*PI*3*t)"))

std::string flags_of(const ShakeResult& r) {
  std::string s;
  for (const auto& sec : r.seconds) s += sec.shaking ? 'x' : '.';
  return s;
}

// The document on disk is the one returned, of kind shake.
void expect_stored(const fs::path& out, const AnalysisDocument& doc) {
  auto text = zo_basics::read_file(out / "result.json");
  ASSERT_TRUE(text) << text.error().to_string();
  auto back = zo_contracts::from_json<AnalysisDocument>(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->data.kind(), zo_contracts::analysis::AnalysisTool::shake);
  EXPECT_EQ(*back, doc);
  EXPECT_EQ(back->version("ffmpeg")->rfind("ffmpeg version", 0), 0u);
}

TEST(ShakePipe, ShakingClipShakesWhileStillAndPanningClipsDoNot) {
  struct Case {
    const char* label;
    const fs::path& (*clip)();
    std::string flags;
    double move_pct_per_s;  // of the middle second
  };
  const Case cases[] = {
      {"still", fx_still_clip, "...", 0.0},
      {"shaky", fx_shaky_clip, "xxx", -1},
      {"steady pan", fx_pan_clip, "...", 12.5},
  };
  zo_media::FfmpegBackend backend;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path out = dir.path / "shake";
    const MediaAsset asset = probed_asset(backend, c.clip(), "clip");
    auto doc = analysis::analyze(asset, backend, ShakeOptions{}, "run-1", out);
    ASSERT_TRUE(doc) << doc.error().to_string();
    expect_stored(out, *doc);
    const ShakeResult& r = *doc->data.get<ShakeResult>();
    EXPECT_TRUE(r.applicable);
    EXPECT_EQ(r.analysis_width, 160u);
    EXPECT_EQ(r.analysis_height, 90u);
    EXPECT_EQ(flags_of(r), c.flags);
    ASSERT_EQ(r.seconds.size(), 3u);
    EXPECT_EQ(r.seconds[2].range, (TimeRange{2'000'000, 3'000'000}));
    if (c.move_pct_per_s >= 0) {
      EXPECT_NEAR(r.seconds[1].move_speed_pct_per_s, c.move_pct_per_s, 1.0);
    }
    if (c.flags == "xxx") {
      ASSERT_EQ(r.segments.size(), 1u);
      EXPECT_EQ(r.segments[0].range, (TimeRange{0, 3'000'000}));
      EXPECT_GT(r.max_swing_pct, 2.0);
      EXPECT_EQ(r.shaking_ratio, 1.0);
    } else {
      EXPECT_TRUE(r.segments.empty());
      EXPECT_LT(r.seconds[1].swing_pct, 0.5);
      EXPECT_EQ(r.shaking_ratio, 0.0);
    }
  }
}

// Footage at the rates cameras record: a steady pan flags nothing at any of them, though the
// analysis samples 20 frames a second; the shake still shakes at 30 fps.
TEST(ShakePipe, CameraFrameRates) {
  struct Case {
    const char* label;
    const fs::path& (*clip)();
    std::string flags;
  };
  const Case cases[] = {
      {"pan at 24 fps", fx_pan_24, "..."}, {"pan at 25 fps", fx_pan_25, "..."},
      {"pan at 30 fps", fx_pan_30, "..."}, {"pan at 50 fps", fx_pan_50, "..."},
      {"shake at 30 fps", fx_shaky_30, "xxx"},
  };
  zo_media::FfmpegBackend backend;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const MediaAsset asset = probed_asset(backend, c.clip(), "clip");
    auto doc = analysis::analyze(asset, backend, ShakeOptions{}, "run-1", dir.path / "shake");
    ASSERT_TRUE(doc) << doc.error().to_string();
    const ShakeResult& r = *doc->data.get<ShakeResult>();
    EXPECT_EQ(flags_of(r), c.flags);
    ASSERT_EQ(r.seconds.size(), 3u);
    if (c.flags == "...") {
      // Neither half of the shaking rule: no swing, and no residual reversing from one sample to
      // the next as uneven steps would make it.
      for (const auto& sec : r.seconds) {
        EXPECT_LT(sec.swing_pct, 0.1);
        EXPECT_LT(sec.crossings, ShakeOptions{}.min_crossings);
      }
    }
  }
}

// The other road: the media backend's shared decode feeds the collector through its gray tap.
TEST(ShakePipe, SharedDecodeFeedsTheCollector) {
  zo_media::FfmpegBackend backend;
  TempDir dir;
  const MediaAsset asset = probed_asset(backend, fx_shaky_clip(), "clip");
  auto c = analysis::Collector::make(asset, ShakeOptions{});
  ASSERT_TRUE(c);
  const auto tap = c->frame_tap();
  auto pass = zo_media::analysis::paired_video_metadata_with_frames(backend, asset, "signalstats", "signalstats", tap);
  ASSERT_TRUE(pass) << pass.error().to_string();
  auto doc = std::move(*c).finish(asset, backend, "run-2", dir.path / "shake");
  ASSERT_TRUE(doc) << doc.error().to_string();
  expect_stored(dir.path / "shake", *doc);
  EXPECT_EQ(flags_of(*doc->data.get<ShakeResult>()), "xxx");
}

// A clip stored sideways is analysed as displayed: the pan runs along the long side of a portrait
// frame at the same speed as in the landscape clip.
TEST(ShakePipe, RotatedClipIsAnalysedUpright) {
  zo_media::FfmpegBackend backend;
  TempDir dir;
  const MediaAsset asset = probed_asset(backend, fx_rotated_pan(), "clip");
  ASSERT_EQ(asset.info.width, 180u);
  ASSERT_EQ(asset.info.height, 320u);
  auto doc = analysis::analyze(asset, backend, ShakeOptions{}, "run-3", dir.path / "shake");
  ASSERT_TRUE(doc) << doc.error().to_string();
  const ShakeResult& r = *doc->data.get<ShakeResult>();
  EXPECT_EQ(r.analysis_width, 90u);
  EXPECT_EQ(r.analysis_height, 160u);
  ASSERT_EQ(r.seconds.size(), 3u);
  EXPECT_NEAR(r.seconds[1].move_speed_pct_per_s, 12.5, 1.0);
  EXPECT_EQ(flags_of(r), "...");
}

// A stand-in ffmpeg: answers -version, records its arguments beside itself, then runs `body`.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& body) {
  return fake_tool(dir, "ffmpeg",
                   "if [ \"$1\" = -version ]; then echo 'ffmpeg version fake'; exit 0; fi\n"
                   "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n" +
                       body);
}

// 64×64 frames at 20 fps: 4096 bytes a frame, 20 frames a second.
TEST(ShakePipe, FramePipeEndings) {
  struct Case {
    const char* label;
    std::string body;
    bool ok;
    std::size_t seconds;      // when ok
    std::string message;      // when not: the exact message, or its start with `message_ends`
    std::string message_ends;
  };
  const Case cases[] = {
      {"a partial last frame is dropped", "head -c $((4096 * 40 + 2048)) /dev/zero", true, 2, "", ""},
      {"one byte short of 40 frames", "head -c $((4096 * 40 - 1)) /dev/zero", true, 1, "", ""},
      // Far more standard error than a pipe holds, before any frame: it must be drained meanwhile.
      {"chatty standard error", "head -c 1000000 /dev/zero | tr '\\0' x >&2\nhead -c $((4096 * 40)) /dev/zero", true, 2,
       "", ""},
      {"failure with its trimmed error text", "printf '  boom \\n' >&2\nexit 1", false, 0, "ffmpeg 失败：boom", ""},
      {"failure after frames", "head -c $((4096 * 40)) /dev/zero\necho 'late error' >&2\nexit 3", false, 0,
       "ffmpeg 失败：late error", ""},
      {"error text that is not UTF-8", "printf '\\377\\376 bad' >&2\nexit 2", false, 0, "ffmpeg 失败：", ""},
      {"killed by a signal", "echo dying >&2\nkill -9 $$", false, 0,
       "ffmpeg 失败：ended by SIGKILL: the system may have run out of memory\ndying", ""},
      {"killed inside a frame", "head -c $((4096 * 3 + 100)) /dev/zero\necho dying >&2\nkill -9 $$", false, 0,
       "ffmpeg 失败：ended by SIGKILL: the system may have run out of memory\ndying", ""},
      {"a long error keeps its end", "head -c 1000000 /dev/zero | tr '\\0' y >&2\necho 'last words' >&2\nexit 1", false,
       0, "ffmpeg 失败：y", "last words"},
  };
  ShakeOptions o;
  o.long_side = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path program = fake_ffmpeg(dir.path, c.body);
    zo_media::FfmpegBackend backend(program, "ffprobe");
    MediaAsset asset;
    asset.id = "clip";
    asset.source_path = (dir.path / "in.mp4").string();
    asset.info.width = 64;
    asset.info.height = 64;
    asset.info.duration_us = 5'000'000;
    const fs::path out = dir.path / "shake";
    auto doc = analysis::analyze(asset, backend, o, "run-4", out);
    if (c.ok) {
      ASSERT_TRUE(doc) << doc.error().to_string();
      EXPECT_EQ(doc->data.get<ShakeResult>()->seconds.size(), c.seconds);
      EXPECT_EQ(doc->version("ffmpeg"), "ffmpeg version fake");
      EXPECT_TRUE(fs::exists(out / "result.json"));
    } else {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().code, "media_error");
      EXPECT_EQ(doc.error().details, std::nullopt);
      if (c.message_ends.empty()) {
        EXPECT_EQ(doc.error().message, c.message);
      } else {
        const std::string& m = doc.error().message;
        EXPECT_EQ(m.rfind(c.message, 0), 0u);
        EXPECT_TRUE(m.ends_with(c.message_ends));
        EXPECT_LE(m.size(), analysis::kMaxStderrBytes + c.message.size());
      }
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

TEST(ShakePipe, CommandLineOfTheFramePipe) {
  TempDir dir;
  zo_media::FfmpegBackend backend(fake_ffmpeg(dir.path, "exit 0"), "ffprobe");
  MediaAsset asset;
  asset.source_path = (dir.path / "in put.mp4").string();
  asset.info.width = 1920;
  asset.info.height = 1080;
  ShakeOptions o;
  o.fps = 29.97;
  // No frame at all: no whole second, still a document.
  auto doc = analysis::analyze(asset, backend, o, "run-5", dir.path / "shake");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_FALSE(doc->data.get<ShakeResult>()->applicable);
  EXPECT_TRUE(fs::exists(dir.path / "shake" / "result.json"));
  EXPECT_EQ(
      read_text(dir.path / "args.txt"),
      "-hide_banner\n-nostdin\n-v\nerror\n-copyts\n-reinit_filter\n0\n-protocol_whitelist\nfile,pipe\n"
      "-format_whitelist\n" +
          std::string(zo_media::detail::kMediaFormats) + "\n-i\nfile:" + (dir.path / "in put.mp4").string() +
          "\n-an\n-vf\nscale=1920:1080:interl=-1,setpts=PTS-0.000000/TB,"
          "metadata=mode=add:key=zo.decoded:value=1,metadata=mode=print:key=zo.decoded:file=decoded.txt,"
          "metadata=mode=delete:key=zo.decoded,settb=1/1000000,"
          "fps=29.97,scale=160:90:flags=area,format=gray\n-f\nrawvideo\n-pix_fmt\ngray"
          "\n-\n");
}

TEST(ShakePipe, MissingProgramIsAMediaError) {
  TempDir dir;
  zo_media::FfmpegBackend backend(dir.path / "no-such-ffmpeg", "ffprobe");
  MediaAsset asset;
  asset.source_path = (dir.path / "in.mp4").string();
  asset.info.width = 64;
  asset.info.height = 64;
  auto doc = analysis::analyze(asset, backend, ShakeOptions{}, "run-6", dir.path / "shake");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().code, "media_error");
  EXPECT_EQ(doc.error().message.rfind("无法运行 ffmpeg：", 0), 0u);
  EXPECT_GT(doc.error().message.size(), std::string("无法运行 ffmpeg：").size());
  EXPECT_EQ(doc.error().details, std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path / "shake"));
}

}  // namespace
