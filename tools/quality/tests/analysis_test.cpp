// The quality analysis over real ffmpeg passes of tiny lavfi videos.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_quality/quality.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_quality;
using namespace zo_test::media;
using zo_contracts::MediaAsset;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::IssueSeverity;
using zo_contracts::analysis::QualityIssue;
using zo_contracts::analysis::QualityOptions;
using zo_contracts::analysis::QualityResult;

// Lossless frames, so a repeated frame decodes to the same bytes wherever it is taken.
// 0–1 s moving, 1–2.5 s black, 2.5–3.5 s moving whose last frame (3.4 s) then stands until 6.5 s,
// 6.5–7.5 s moving.
ZO_MEDIA_FIXTURE(fx_black_freeze, "black-freeze.mkv",
                 sh("ffmpeg -hide_banner -nostdin -y -v error"
                    " -f lavfi -i testsrc2=size=160x120:rate=10:duration=1"
                    " -f lavfi -i color=black:size=160x120:rate=10:duration=1.5"
                    " -f lavfi -i testsrc2=size=160x120:rate=10:duration=1,tpad=stop_mode=clone:stop_duration=3"
                    " -f lavfi -i testsrc2=size=160x120:rate=10:duration=1"
                    " -filter_complex '[0][1][2][3]concat=n=4[v]' -map '[v]' -c:v ffv1 " +
                    quote(out)))

// The same video as a camera would store it: lossy, so the frames of a frozen picture decode to
// slightly different bytes.
ZO_MEDIA_FIXTURE(fx_black_freeze_lossy, "black-freeze-x264.mp4",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -i " + quote(fx_black_freeze()) +
                    " -c:v libx264 -pix_fmt yuv420p " + quote(out)))
// 30 fps camera-like footage: 1 s moving, its last frame (0.9667 s) cloned for 4 s, 1 s moving.
ZO_MEDIA_FIXTURE(fx_clone_30fps, "clone-30fps.mp4",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=320x180:rate=30:duration=2"
                    " -vf 'split[a][b];[a]trim=0:1,setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop_duration=4[a2];"
                    "[b]trim=1:2,setpts=PTS-STARTPTS[b2];[a2][b2]concat=n=2' -c:v libx264 -pix_fmt yuv420p " +
                    quote(out)))
// The same footage with its picture 0.5 s after its sound, and in an MPEG-TS whose clock starts at
// 30.5 s.
ZO_MEDIA_FIXTURE(fx_clone_late_picture, "clone-late-picture.mp4",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -itsoffset 0.5 -i " + quote(fx_clone_30fps()) +
                    " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=6.5 -map 0:v -map 1:a -c:v copy"
                    " -c:a aac " +
                    quote(out)))
ZO_MEDIA_FIXTURE(fx_clone_late_clock_ts, "clone-late-clock.ts",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -i " + quote(fx_clone_30fps()) +
                    " -c copy -output_ts_offset 29 -f mpegts " + quote(out)))

std::string describe(const QualityIssue& i) {
  return fmt::format("{} {}..{} {}", i.kind, i.range.start_us, i.range.end_us,
                     i.severity == IssueSeverity::hard ? "hard" : "soft");
}

TEST(QualityAnalysis, BlackSpanAndFreezeOfARealVideo) {
  TempDir dir;
  zo_media::FfmpegBackend backend;
  const MediaAsset asset = probed_asset(backend, fx_black_freeze());
  const fs::path out = dir.path / "quality" / "asset-1";
  auto doc = analyze(asset, backend, QualityOptions{}, "run-1", out);
  ASSERT_TRUE(doc) << doc.error().to_string();

  const auto* result = doc->data.get<QualityResult>();
  ASSERT_NE(result, nullptr);
  std::vector<std::string> issues;
  for (const auto& i : result->issues) issues.push_back(describe(i));
  // The black frames are dark too: their two per-second points make one underexposed issue.
  EXPECT_EQ(issues, (std::vector<std::string>{"black 1000000..2500000 hard", "freeze 3400000..6500000 hard",
                                               "underexposed 1000000..3000000 soft"}));
  EXPECT_EQ(result->issues[0].threshold, 0.98);
  EXPECT_EQ(result->issues[1].threshold, 2.0);
  EXPECT_EQ(result->issues[1].value, std::nullopt);
  // One metric point a second, each with the blur and signal statistics.
  ASSERT_FALSE(result->metrics.empty());
  EXPECT_EQ(result->metrics[0].source_time_us, 0);
  EXPECT_EQ(result->metrics[1].source_time_us, 1'000'000);
  EXPECT_TRUE(result->metrics[0].values.contains("lavfi.blur"));
  EXPECT_TRUE(result->metrics[0].values.contains("lavfi.signalstats.YAVG"));

  EXPECT_EQ(doc->version("algorithm"), "quality-v2");
  EXPECT_EQ(doc->version("tool"), "0.2.0");
  EXPECT_EQ(doc->version("ffmpeg"), *backend.version());
  EXPECT_EQ(doc->asset_id, "asset-1");
  EXPECT_EQ(zo_contracts::json::write(doc->parameters).value_or(""),
            R"({"black_min_seconds":0.5,"black_pixel_threshold":0.1,"black_ratio":0.98,"blur_threshold":7.5,)"
            R"("bright_luma":232.0,"dark_luma":24.0,"freeze_min_seconds":2.0,"freeze_noise":0.001})");
  // The document on disk is the one returned, and the check's frames are gone.
  EXPECT_EQ(stored_document(out), *doc);
  EXPECT_EQ(file_names(out), (std::vector<std::string>{"result.json", "time-axis"}));
}

// A recording whose picture changes size at 3 s (a screen or call recording resized): 3 s of one
// black picture at 320x240, then 2 s moving at 256x144, joined as a recorder writes them, in `file`.
fs::path black_then_resized(const fs::path& dir, const std::string& file, const std::string& codec) {
  const std::string parts[] = {"color=black:size=320x240:rate=10:duration=3",
                               "testsrc2=size=256x144:rate=10:duration=2"};
  std::string list;
  for (std::size_t i = 0; i < 2; ++i) {
    const fs::path part = dir / fmt::format("{}-{}.mkv", file, i);
    sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i {} -pix_fmt yuv420p {} {}", parts[i], codec,
                   quote(part)));
    list += "file " + quote(part) + "\n";
  }
  write_text(dir / "parts.txt", list);
  const fs::path out = dir / file;
  sh("ffmpeg -hide_banner -nostdin -y -v error -f concat -safe 0 -i " + quote(dir / "parts.txt") + " -c copy " +
     quote(out));
  return out;
}

// What lies before a change of the picture's size is analysed as the rest is: the first part's
// black, freeze and darkness, and a metric point for every second from the start.
TEST(QualityAnalysis, WhatComesBeforeAChangeOfSizeIsKept) {
  const std::pair<const char*, const char*> rows[] = {
      {"resized.mkv", "-c:v libx264 -preset ultrafast -g 10"},
      {"resized.ts", "-c:v libx264 -preset ultrafast -g 10"},
      {"resized.webm", "-c:v libvpx-vp9 -deadline realtime -g 10"},
  };
  zo_media::FfmpegBackend backend;
  for (const auto& [file, codec] : rows) {
    SCOPED_TRACE(file);
    TempDir dir;
    const MediaAsset asset = probed_asset(backend, black_then_resized(dir.path, file, codec));
    auto doc = analyze(asset, backend, QualityOptions{}, "run-1", dir.path / "quality");
    ASSERT_TRUE(doc) << doc.error().to_string();
    const auto* result = doc->data.get<QualityResult>();
    ASSERT_NE(result, nullptr);
    std::vector<std::string> issues;
    for (const auto& i : result->issues) issues.push_back(describe(i));
    EXPECT_EQ(issues, (std::vector<std::string>{"black 0..3000000 hard", "freeze 0..3000000 hard",
                                                 "underexposed 0..3000000 soft"}));
    std::vector<std::int64_t> seconds;
    for (const auto& m : result->metrics) seconds.push_back(m.source_time_us);
    EXPECT_EQ(seconds, (std::vector<std::int64_t>{0, 1'000'000, 2'000'000, 3'000'000, 4'000'000}));
  }
}

// A frozen picture in lossy footage is a freeze at the times freezedetect gives.
TEST(QualityAnalysis, FreezeOfLossyFootage) {
  struct Case {
    const char* name;
    const fs::path& file;
    std::string freeze;
  };
  const Case cases[] = {
      {"the black and freeze video in libx264", fx_black_freeze_lossy(), "freeze 3400000..6500000 hard"},
      {"a 4 s clone inside 30 fps footage", fx_clone_30fps(), "freeze 966667..5000000 hard"},
      {"that footage with its picture after its sound", fx_clone_late_picture(), "freeze 966667..5000000 hard"},
      {"that footage in an MPEG-TS with a late clock", fx_clone_late_clock_ts(), "freeze 966667..5000000 hard"},
  };
  zo_media::FfmpegBackend backend;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto doc = analyze(probed_asset(backend, c.file), backend, QualityOptions{}, "run-1", dir.path);
    ASSERT_TRUE(doc) << doc.error().to_string();
    std::vector<std::string> frozen;
    for (const auto& i : doc->data.get<QualityResult>()->issues)
      if (i.kind == "freeze" || i.kind == "still") frozen.push_back(describe(i));
    EXPECT_EQ(frozen, std::vector<std::string>{c.freeze});
  }
}

TEST(QualityAnalysis, PhotoHasOnlyMetricIssues) {
  TempDir dir;
  zo_media::FfmpegBackend backend;
  const MediaAsset asset = probed_asset(backend, fx_jpeg());
  auto doc = analyze(asset, backend, QualityOptions{}, "run-2", dir.path);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const auto* result = doc->data.get<QualityResult>();
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->metrics.size(), 1u);
  for (const auto& i : result->issues) {
    SCOPED_TRACE(describe(i));
    EXPECT_NE(i.kind, "black");
    EXPECT_NE(i.kind, "freeze");
    EXPECT_EQ(i.range.end_us, 0);
  }
  EXPECT_EQ(stored_document(dir.path), *doc);
}

// A frozen span whose frames cannot be taken any more (the source has gone since the pass) is a
// hard freeze; the analysis still succeeds, and a second run replaces the first document.
TEST(QualityAnalysis, FreezeWhoseFramesCannotBeTaken) {
  TempDir dir;
  zo_media::FfmpegBackend backend;
  MediaAsset asset;
  asset.id = "asset-2";
  asset.source_path = (dir.path / "gone.mp4").string();
  asset.info.duration_us = 8'000'000;
  const std::string log =
      "[freezedetect @ 0x1] lavfi.freezedetect.freeze_start: 2\n"
      "[freezedetect @ 0x1] lavfi.freezedetect.freeze_end: 5\n";
  for (const char* run : {"run-a", "run-b"}) {
    SCOPED_TRACE(run);
    auto doc = analyze_metadata(asset, backend, QualityOptions{}, run, dir.path / "out", {{}, log});
    ASSERT_TRUE(doc) << doc.error().to_string();
    const auto* result = doc->data.get<QualityResult>();
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->issues.size(), 1u);
    EXPECT_EQ(describe(result->issues[0]), "freeze 2000000..5000000 hard");
    EXPECT_EQ(stored_document(dir.path / "out").run_id, run);
    EXPECT_EQ(file_names(dir.path / "out"), (std::vector<std::string>{"result.json", "time-axis"}));
  }
}

TEST(QualityAnalysis, InvalidOptionsRunNothing) {
  TempDir dir;
  zo_media::FfmpegBackend backend;
  MediaAsset asset;
  asset.source_path = (dir.path / "gone.mp4").string();
  QualityOptions bad;
  bad.dark_luma = 240;
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    auto doc = shared ? analyze_metadata(asset, backend, bad, "run", dir.path / "out", {})
                      : analyze(asset, backend, bad, "run", dir.path / "out");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().code, "invalid_analysis");
    EXPECT_EQ(doc.error().message, "画质阈值无效");
    EXPECT_FALSE(fs::exists(dir.path / "out"));
  }
}

}  // namespace
