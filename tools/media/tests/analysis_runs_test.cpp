#include <gtest/gtest.h>

#include <limits>
#include <span>

#include "zo_media/analysis.hpp"
#include "zo_media/analysis_text.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/ffmpeg_input.hpp"
#include "zo_test/env.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_media;
using namespace zo_test::media;
using zo_contracts::Rational;

TEST(AnalysisReaders, ExactTimeEdgeCases) {
  struct Row {
    std::string line;
    std::optional<Rational> tb;
    std::optional<std::int64_t> want;
  };
  const Row rows[] = {
      {"pts:1001", Rational{1, 30000}, 33367},
      {"pts:7", Rational{1, 600}, 11667},
      {"pts:1", Rational{1, 2}, 500000},
      {"pts:-1", Rational{1, 2}, -499999},
      // "pts:" standing alone takes the next word.
      {"n:0 pts: 1001 pts_time:0.0333", Rational{1, 30000}, 33367},
      // A lone sign or a letter is no number: the later words are searched.
      {"pts:- pts:+ pts:12a pts:3", Rational{1, 10}, 300000},
      {"pts: x pts:4", Rational{1, 10}, 400000},
      {"pts:", Rational{1, 10}, std::nullopt},
      {"pts_time:0.5 duration:1", Rational{1, 10}, std::nullopt},
      // Microseconds past the int64 range.
      {"pts:9223372036854775807", Rational{1, 1}, std::nullopt},
      {"pts:-9223372036854775808", Rational{1, 1}, std::nullopt},
      // The last value that still fits.
      {"pts:9223372036854", Rational{1, 1}, 9223372036854000000},
      {"pts:99999999999999999999", Rational{1, 1}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(exact_time_us(row.line, row.tb), row.want);
  }
}

TEST(AnalysisReaders, MetricPointsTable) {
  using Values = std::map<std::string, double>;
  struct Row {
    std::string name;
    std::string text;
    std::optional<Rational> tb;
    std::vector<std::pair<std::int64_t, Values>> want;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Row rows[] = {
      {"one metric",
       "frame:0 pts:0 pts_time:0\nlavfi.signalstats.YAVG=16.5\nlavfi.note=a=b\n",
       Rational{1, 25},
       {{0, {{"lavfi.signalstats.YAVG", 16.5}}}}},
      {"metrics before any time line are dropped", "lavfi.a=1\nlavfi.b=2\n", Rational{1, 25}, {}},
      {"seconds rounded when no stamp", "frame:0 pts_time:0.0000025\nlavfi.a=1\n", std::nullopt, {{3, {{"lavfi.a", 1}}}}},
      // Every float starts a point; inf saturates and nan gives 0.
      {"non-finite seconds", "frame:0 pts_time:inf\nframe:1 pts_time:-inf\nframe:2 pts_time:nan\nlavfi.a=2\n",
       std::nullopt,
       {{kMax, {}}, {kMin, {}}, {0, {{"lavfi.a", 2}}}}},
      {"a time word that is no float is an ordinary line", "frame:0 pts_time:0\npts_time:NOPTS=5\n", std::nullopt,
       {{0, {{"pts_time:NOPTS", 5}}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto points = analysis::metric_points(row.text, row.tb);
    std::vector<std::pair<std::int64_t, Values>> got;
    for (const auto& p : points) got.emplace_back(p.source_time_us, p.values);
    EXPECT_EQ(got, row.want);
  }
}

TEST(AnalysisReaders, LogValuesTable) {
  struct Row {
    std::string log;
    std::vector<double> want;
  };
  const Row rows[] = {
      {"[blackdetect @ 0x1] black_start:0 black_end:2 black_duration:2", {0}},
      {"[blackdetect @ 0x1] black_start: 12.5", {12.5}},
      {"[blackdetect @ 0x1] black_start:nan black_end:1", {}},
      {"black_start:inf\nblack_start:1e1\r\nblack_start:x\n", {10}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.log);
    EXPECT_EQ(analysis::log_values(row.log, "black_start:"), row.want);
  }
}

// A stand-in ffmpeg that records each call's arguments, one call a line, and prints one frame of
// metadata (into the chain's file, in its working folder, when the graph names one).
fs::path recording_ffmpeg(const TempDir& dir) {
  return fake_tool(dir.path, "ffmpeg",
                   "echo \"$*\" >> " + quote(dir.path / "calls") +
                       "\nframe='frame:0    pts:0       pts_time:0\nlavfi.x=1'"
                       "\ncase \"$*\" in *file=first.txt*) printf \"$frame\\n\" > first.txt;; *) printf \"$frame\\n\";; esac"
                       "\necho 'log line' >&2");
}

TEST(AnalysisRuns, SoftwareDecodeRunsDirectlyOnThisPlatform) {
  TempDir dir;
  FfmpegBackend b(recording_ffmpeg(dir), "ffprobe");
  zo_contracts::MediaAsset a;
  a.source_path = "/m/clip.mp4";
  auto out = analysis::analysis_with_fallback(b, a, "signalstats");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stderr_bytes, "log line\n");
  EXPECT_EQ(
      read_text(dir.path / "calls"),
      "-hide_banner -nostdin -v info -copyts -protocol_whitelist file,pipe -format_whitelist " +
          std::string(zo_media::detail::kMediaFormats) + " -i file:/m/clip.mp4 -an -vf signalstats -f null -\n");

  auto points = analysis::video_metadata(b, a, "signalstats");
  ASSERT_TRUE(points);
  ASSERT_EQ(points->points.size(), 1u);
  EXPECT_EQ(points->points[0].values.at("lavfi.x"), 1.0);
  EXPECT_EQ(read_text(dir.path / "calls").find("-hwaccel"), std::string::npos);
}

TEST(AnalysisRuns, HardwareRunAsksForVideoToolbox) {
  TempDir dir;
  FfmpegBackend b(recording_ffmpeg(dir), "ffprobe");
  zo_contracts::MediaAsset a;
  a.source_path = "/m/clip.mp4";
  ASSERT_TRUE(analysis::run_video_analysis(b, a, "null", true));
  EXPECT_EQ(
      read_text(dir.path / "calls"),
      "-hide_banner -nostdin -v info -copyts -hwaccel videotoolbox -protocol_whitelist file,pipe -format_whitelist " +
          std::string(zo_media::detail::kMediaFormats) + " -i file:/m/clip.mp4 -an -vf null -f null -\n");
}

TEST(AnalysisRuns, FailureAndStopComeFromTheStoppableRun) {
  TempDir dir;
  FfmpegBackend b(fake_tool(dir.path, "ffmpeg", "echo 'Invalid data found' >&2; exit 1"), "ffprobe");
  zo_contracts::MediaAsset a;
  a.source_path = "/m/clip.mp4";
  auto bad = analysis::analysis_with_fallback(b, a, "null");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "media_error");
  EXPECT_EQ(bad.error().message, "ffmpeg video analysis 执行失败");
  EXPECT_EQ(bad.error().details, std::optional<std::string>("Invalid data found\n"));
  b.stop()->store(true);
  auto stopped = analysis::analysis_with_fallback(b, a, "null");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "cancelled");
}

// A decode that ends clearly before the recorded duration fails, on every road of the analyses (a
// file cut short, recorded with the length its header states); what a complete video does at its
// end (a longer audio track, a gap of variable-rate frames, a held last frame) does not, nor the cut file as the probe
// now measures it. A decode whose reads ended early fails though the file looks whole to every look after it.
TEST(AnalysisRuns, ACutOffVideoFailsTheDecode) {
  TempDir dir;
  const fs::path whole = dir.path / "whole.mp4";
  make_video(whole, 6.0, 30, 30, false, "-movflags +faststart");
  const fs::path cut = dir.path / "cut.mp4";
  cut_off_copy(whole, cut, 0.5);
  const fs::path mkv = dir.path / "longer-audio.mkv";
  sh("ffmpeg -v error -y -i " + quote(fx_longer_audio()) + " -c copy " + quote(mkv));
  const fs::path mp4 = fx_longer_audio();
  const fs::path whole_mkv = dir.path / "whole.mkv";
  sh("ffmpeg -v error -y -i " + quote(whole) + " -c copy " + quote(whole_mkv));
  const fs::path vfr = fx_frame_gap();
  // Frames at 30 fps for 1 s, the last one held to 6 s by its sample's duration (a screen recording
  // that ends on a still screen): a frame at 6 s gives it its length, the copy leaves it out.
  const fs::path held = dir.path / "held.mp4";
  sh("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=30:duration=6.1 -vf \"select='lt(n,31)+eq(n,180)'\" "
     "-fps_mode vfr -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + quote(dir.path / "held-whole.mp4"));
  sh("ffmpeg -v error -y -i " + quote(dir.path / "held-whole.mp4") + " -c copy -frames:v 31 " + quote(held));

  FfmpegBackend b;
  // A chain that reports every frame, as the scene-cut analysis does.
  constexpr std::string_view kScenes = "scdet=threshold=10";
  analysis::FrameTap tap;
  tap.sink = [](std::span<const std::uint8_t>) {};
  tap.width = 32;
  tap.height = 24;
  tap.fps = 20;
  struct Row {
    std::string label;
    fs::path file;
    bool complete;
    // The duration in the asset's record, where it is not the probe's.
    std::optional<std::int64_t> recorded_us = std::nullopt;
    // ffmpeg's reads of the file come back empty from its middle on, as at its end, while every
    // other reader reads it whole.
    bool decode_reads_half = false;
  };
  const Row rows[] = {
      {"whole", whole, true},
      {"cut at half its size, recorded at its header's length", cut, false, 6'000'000},
      {"cut at half its size, as probed", cut, true},
      {"audio longer than the video (mkv)", mkv, true},
      {"audio longer than the video (mp4)", mp4, true},
      {"variable rate with a gap", vfr, true},
      {"a held last frame", held, true},
      {"whole, its decode's reads ending at its middle", whole, false, std::nullopt, true},
      {"a file that holds the length its header states, its decode's reads ending at its middle", whole_mkv, false,
       std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto asset = probed_asset(b, row.file);
    if (row.recorded_us) asset.info.duration_us = *row.recorded_us;
    auto outcome = [](const auto& r) -> zo_contracts::Result<void> {
      if (r) return {};
      return std::unexpected(r.error());
    };
    std::optional<zo_test::ScopedEnv> preload, file, from, empty, program;
    if (row.decode_reads_half) {
      preload.emplace("LD_PRELOAD", ZO_READ_FAULT_LIBRARY);
      file.emplace("ZO_READ_FAULT_FILE", row.file.string());
      from.emplace("ZO_READ_FAULT_FROM", std::to_string(fs::file_size(row.file) / 2));
      empty.emplace("ZO_READ_FAULT_ERRNO", "0");
      program.emplace("ZO_READ_FAULT_PROGRAM", "ffmpeg");
    }
    const std::vector<std::pair<std::string, zo_contracts::Result<void>>> passes = {
        {"one chain", outcome(analysis::video_metadata(b, asset, kScenes))},
        {"two chains", outcome(analysis::paired_video_metadata(b, asset, kScenes, kScenes))},
        {"two chains and frames", outcome(analysis::paired_video_metadata_with_frames(b, asset, kScenes, kScenes, tap))},
    };
    for (const auto& [road, r] : passes) {
      SCOPED_TRACE(road);
      if (row.complete) {
        EXPECT_TRUE(r) << r.error().to_string();
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "media_error");
      EXPECT_EQ(r.error().message, "视频没有完整解码，文件可能不完整");
      ASSERT_TRUE(r.error().details);
      EXPECT_TRUE(r.error().details->ends_with(" s of 6.000000 s")) << *r.error().details;
    }
  }
}

}  // namespace
