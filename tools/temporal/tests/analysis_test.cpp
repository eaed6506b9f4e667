// The scene-cut analysis over real ffmpeg passes of tiny lavfi videos.

#include <gtest/gtest.h>

#include <algorithm>

#include "zo_basics/atomic_write.hpp"
#include "zo_temporal/temporal.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_temporal;
using namespace zo_test::media;
using zo_contracts::MediaAsset;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::MetricPoint;
using zo_contracts::analysis::Shot;
using zo_contracts::analysis::TemporalOptions;
using zo_contracts::analysis::TemporalResult;

// Two seconds of testsrc2, then two of colour bars: one cut at 2 s.
ZO_MEDIA_FIXTURE(fx_two_sources, "two-sources.mkv",
                 sh("ffmpeg -hide_banner -nostdin -y -v error"
                    " -f lavfi -i testsrc2=size=160x120:rate=10:duration=2"
                    " -f lavfi -i smptebars=size=160x120:rate=10:duration=2"
                    " -filter_complex '[0][1]concat=n=2[v]' -map '[v]' -c:v ffv1 " +
                    quote(out)))
ZO_MEDIA_FIXTURE(fx_one_source, "one-source.mkv",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=160x120:rate=10:duration=4"
                    " -c:v ffv1 " +
                    quote(out)))

TEST(TemporalAnalysis, CutsOfRealVideos) {
  struct Row {
    const char* name;
    const fs::path& file;
    std::vector<Shot> want;
  };
  const Row rows[] = {
      {"two sources: one cut", fx_two_sources(), {{{0, 2'000'000}, 1'000'000}, {{2'000'000, 4'000'000}, 3'000'000}}},
      {"one source: no cut", fx_one_source(), {{{0, 4'000'000}, 2'000'000}}},
  };
  zo_media::FfmpegBackend backend;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const MediaAsset asset = probed_asset(backend, r.file);
    ASSERT_EQ(asset.info.duration_us, 4'000'000);
    auto doc = analyze(asset, backend, TemporalOptions{}, "run-1", dir.path / "temporal");
    ASSERT_TRUE(doc) << doc.error().to_string();
    const auto* result = doc->data.get<TemporalResult>();
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->applicable);
    EXPECT_EQ(result->shots, r.want);
    ASSERT_GT(result->changes.size(), 20u);
    EXPECT_EQ(result->changes[20].source_time_us, 2'000'000);
    EXPECT_EQ(doc->version("algorithm"), "cuts-v2");
    EXPECT_EQ(doc->version("ffmpeg"), *backend.version());
    EXPECT_EQ(zo_contracts::json::write(doc->parameters).value_or(""), R"({"scene_threshold":10.0})");
    EXPECT_EQ(stored_document(dir.path / "temporal"), *doc);
    EXPECT_EQ(file_names(dir.path / "temporal"), (std::vector<std::string>{"result.json", "time-axis"}));
  }
}

// A hard cut where the picture also changes size (a recording of two sources of their own size
// joined): 2 s of testsrc2 at 320x240, then 2 s of colour bars at 256x144, joined as a recorder
// writes them, in each container; one cut at 2 s, as in a file of one size.
TEST(TemporalAnalysis, ACutAtAChangeOfSizeIsACut) {
  const std::pair<const char*, const char*> rows[] = {
      {"resized.mkv", "-c:v libx264 -preset ultrafast -g 10"},
      {"resized.ts", "-c:v libx264 -preset ultrafast -g 10"},
      {"resized.webm", "-c:v libvpx-vp9 -deadline realtime -g 10"},
  };
  zo_media::FfmpegBackend backend;
  for (const auto& [file, codec] : rows) {
    SCOPED_TRACE(file);
    TempDir dir;
    const std::string parts[] = {"testsrc2=size=320x240:rate=10:duration=2",
                                 "smptebars=size=256x144:rate=10:duration=2"};
    std::string list;
    for (std::size_t i = 0; i < 2; ++i) {
      const fs::path part = dir.path / ("part-" + std::to_string(i) + ".mkv");
      sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i " + parts[i] + " -pix_fmt yuv420p " + codec + " " +
         quote(part));
      list += "file " + quote(part) + "\n";
    }
    write_text(dir.path / "parts.txt", list);
    const fs::path source = dir.path / file;
    sh("ffmpeg -hide_banner -nostdin -y -v error -f concat -safe 0 -i " + quote(dir.path / "parts.txt") +
       " -c copy " + quote(source));
    const MediaAsset asset = probed_asset(backend, source);
    auto doc = analyze(asset, backend, TemporalOptions{}, "run-1", dir.path / "temporal");
    ASSERT_TRUE(doc) << doc.error().to_string();
    const auto* result = doc->data.get<TemporalResult>();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->shots, (std::vector<Shot>{{{0, 2'000'000}, 1'000'000}, {{2'000'000, 4'000'000}, 3'000'000}}));
    ASSERT_FALSE(result->changes.empty());
    EXPECT_EQ(result->changes.front().source_time_us, 0) << "the changes from the first frame on";
  }
}

// A shot starts where the file's own time puts its first frame, so a clip cut at that start opens on
// the shot itself: in a file whose first frame comes one frame late, the cut is at 2.04 s (where
// ffmpeg's scdet finds it on that time) and the clip's first frame already shows the bars. The same
// pictures in containers that start after 0 have their first frame at 0 and the cut at 2 s; a
// complete one whose clock starts at 31.44 s is analysed like the others.
TEST(TemporalAnalysis, AClipFromAShotStartOpensOnThatShot) {
  struct Row {
    const char* name;
    const fs::path& file;
    std::int64_t first_us;
    std::int64_t cut_us;
  };
  const Row rows[] = {
      {"AVI starting at 0", fx_late_first_frame(), 40'000, 2'040'000},
      {"MPEG-TS", fx_late_first_frame_ts(), 0, 2'000'000},
      {"MPEG-TS with a late clock", fx_late_clock_ts(), 0, 2'000'000},
      {"MP4 written with an offset", fx_late_first_frame_offset(), 0, 2'000'000},
  };
  zo_media::FfmpegBackend backend;
  const std::vector<int> bars = luma_thumb(fx_late_first_frame(), 3'000'000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const MediaAsset asset = probed_asset(backend, row.file);
    auto doc = analyze(asset, backend, TemporalOptions{}, "run-1", dir.path / "temporal");
    ASSERT_TRUE(doc) << doc.error().to_string();
    const auto* result = doc->data.get<TemporalResult>();
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->shots.size(), 2u);
    EXPECT_EQ(result->shots[1].range.start_us, row.cut_us);
    ASSERT_FALSE(result->changes.empty());
    EXPECT_EQ(result->changes.front().source_time_us, row.first_us);

    zo_contracts::Clip clip;
    clip.id = "c1";
    clip.asset_id = asset.id;
    clip.source_in_us = result->shots[1].range.start_us;
    clip.source_out_us = result->shots[1].range.end_us;
    const fs::path out = dir.path / "clip.mp4";
    auto trimmed = backend.trim(asset, clip, zo_contracts::RenderProfile{640, 360, {25, 1}}, out);
    ASSERT_TRUE(trimmed) << trimmed.error().to_string();
    EXPECT_LT(luma_distance(luma_thumb(out), bars), 10);
  }
}

// The check of a cluster on real frames: across the cut the pictures differ, within one source
// they are the same shot; a source that has gone fails the check.
TEST(TemporalAnalysis, CheckFramesAroundACluster) {
  TempDir dir;
  zo_media::FfmpegBackend backend;
  MediaAsset asset = probed_asset(backend, fx_two_sources());
  struct Row {
    const char* name;
    std::int64_t a, b;
    ShotCheck want;
  };
  const Row rows[] = {
      {"across the cut", 1'800'000, 2'200'000, ShotCheck::different},
      {"within the first source", 200'000, 1'500'000, ShotCheck::similar},
      {"within the bars", 2'200'000, 3'800'000, ShotCheck::similar},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(same_shot(dir.path / "check", backend, asset, r.a, r.b), r.want);
  }
  EXPECT_EQ(file_names(dir.path / "check"), std::vector<std::string>{});
  asset.source_path = (dir.path / "gone.mkv").string();
  EXPECT_EQ(same_shot(dir.path / "check", backend, asset, 1'800'000, 2'200'000), ShotCheck::failed);
}

// A video asset whose source file has gone since its pass.
MediaAsset gone_asset(const TempDir& dir, const std::string& id, std::int64_t duration_us) {
  MediaAsset asset;
  asset.id = id;
  asset.source_path = (dir.path / "gone.mkv").string();
  asset.info.duration_us = duration_us;
  return asset;
}

// Scores from a pass whose source has gone since: the check fails and the cut stays.
TEST(TemporalAnalysis, CutKeptWhenTheCheckCannotRun) {
  TempDir dir;
  zo_media::FfmpegBackend backend;
  const MediaAsset asset = gone_asset(dir, "asset-2", 6'000'000);
  std::vector<MetricPoint> points;
  for (std::int64_t t = 0; t < 6'000'000; t += 500'000) {
    points.push_back(MetricPoint{t, {{std::string(kScoreKey), t == 3'000'000 ? 40.0 : 1.0}}});
  }
  auto doc = analyze_metadata(asset, backend, TemporalOptions{}, "run-2", dir.path / "out", points);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const auto* result = doc->data.get<TemporalResult>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->shots, (std::vector<Shot>{{{0, 3'000'000}, 1'500'000}, {{3'000'000, 6'000'000}, 4'500'000}}));
  EXPECT_EQ(result->changes, points);
  EXPECT_EQ(file_names(dir.path / "out"), (std::vector<std::string>{"result.json", "time-axis"}));
}

// Points that step back in time, as a source with B-frames but no composition offsets prints them:
// the change list comes out in time order, every point with its own values, equal times in the
// order printed.
TEST(TemporalAnalysis, ChangesAreInTimeOrder) {
  TempDir dir;
  zo_media::FfmpegBackend backend;
  const MediaAsset asset = gone_asset(dir, "asset-3", 16'000'000);
  auto point = [](std::int64_t t, double score) { return MetricPoint{t, {{std::string(kScoreKey), score}}}; };
  const std::vector<MetricPoint> printed = {point(0, 0),          point(15'118'000, 1), point(15'184'000, 2),
                                            point(15'151'000, 3), point(15'151'000, 4), point(15'218'000, 5)};
  auto doc = analyze_metadata(asset, backend, TemporalOptions{}, "run-3", dir.path / "out", printed);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const auto* result = doc->data.get<TemporalResult>();
  ASSERT_NE(result, nullptr);
  const std::vector<MetricPoint> want = {point(0, 0),          point(15'118'000, 1), point(15'151'000, 3),
                                         point(15'151'000, 4), point(15'184'000, 2), point(15'218'000, 5)};
  EXPECT_EQ(result->changes, want);
  ASSERT_EQ(result->shots.size(), 1u);
}

// Four sources of 1.5 s at an NTSC rate in one long-GOP H.264 file with B-frames, and an audio
// track that starts with the video: three cuts, frame times that are not whole microseconds.
ZO_MEDIA_FIXTURE(fx_long_gop_cuts, "long-gop-cuts.mp4",
                 sh("ffmpeg -hide_banner -nostdin -y -v error"
                    " -f lavfi -i testsrc2=size=320x180:rate=30000/1001:duration=1.5"
                    " -f lavfi -i smptebars=size=320x180:rate=30000/1001:duration=1.5"
                    " -f lavfi -i testsrc=size=320x180:rate=30000/1001:duration=1.5"
                    " -f lavfi -i rgbtestsrc=size=320x180:rate=30000/1001:duration=1.5"
                    " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=6"
                    " -filter_complex '[0][1][2][3]concat=n=4[v]' -map '[v]' -map 4:a -c:v libx264 -preset"
                    " ultrafast -bf 3 -g 300 -pix_fmt yuv420p -c:a aac -shortest " +
                    quote(out)))

// Two HD sources of 1.5 s in H.264 that states no colour matrix, which the scales read by the
// picture's size: one cut.
ZO_MEDIA_FIXTURE(fx_untagged_hd_cut, "untagged-hd-cut.mp4",
                 sh("ffmpeg -hide_banner -nostdin -y -v error"
                    " -f lavfi -i testsrc2=size=1280x720:rate=10:duration=1.5"
                    " -f lavfi -i smptebars=size=1280x720:rate=10:duration=1.5"
                    " -filter_complex '[0][1]concat=n=2[v]' -map '[v]' -c:v libx264 -preset ultrafast"
                    " -pix_fmt yuv420p " +
                    quote(out)))

// The frame pictures of the pass stand for the frames a seek finds: at every check time the
// thumbnail from the pictures equals the one through frame_at, and the analysis comes out the
// same either way.
TEST(TemporalAnalysis, PicturesOfThePassAreTheFramesASeekFinds) {
  struct Row {
    const char* name;
    const fs::path& file;
    std::size_t cuts;
  };
  const Row rows[] = {
      {"long GOP with B-frames", fx_long_gop_cuts(), 3},
      {"intra-only, one cut", fx_two_sources(), 1},
      {"rotated", fx_rotated(), 0},
      {"HD stating no colour matrix", fx_untagged_hd_cut(), 1},
  };
  zo_media::FfmpegBackend backend;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const MediaAsset asset = probed_asset(backend, r.file);
    const std::string chain = *filter(TemporalOptions{});
    const std::string_view chains[] = {chain};
    auto pass = zo_media::analysis::shared_video_pass(backend, asset, chains, nullptr, kFrameWidth);
    ASSERT_TRUE(pass) << pass.error().to_string();
    ASSERT_TRUE(pass->pictures.has_value());
    const auto& points = pass->chains.front().points;
    ASSERT_EQ(pass->pictures->size(), points.size());

    // Every frame's own time, a time just after it, and the times the checks ask for.
    std::vector<std::int64_t> times;
    for (const auto& p : points) {
      times.push_back(p.source_time_us);
      times.push_back(p.source_time_us + 1);
      times.push_back(std::max<std::int64_t>(p.source_time_us - kCheckMarginUs, 0));
      times.push_back(p.source_time_us + kCheckMarginUs);
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    for (std::size_t i = 0; i < times.size(); i += 11) {
      const std::int64_t t = times[i];
      SCOPED_TRACE(t);
      auto sought = cut_thumbnail(dir.path / "seek", backend, asset, t);
      const auto standing = pass->pictures->standing_at(t, kFrameWidth);
      if (!standing) {
        EXPECT_FALSE(sought);
        continue;
      }
      ASSERT_TRUE(sought) << sought.error().to_string();
      auto kept = picture_thumbnail(*standing);
      ASSERT_TRUE(kept) << kept.error().to_string();
      EXPECT_EQ(*kept, *sought);
    }

    auto by_seek = analyze_metadata(asset, backend, TemporalOptions{}, "run", dir.path / "seek-doc", points, nullptr);
    auto by_pictures =
        analyze_metadata(asset, backend, TemporalOptions{}, "run", dir.path / "pictures-doc", points, &*pass->pictures);
    auto whole = analyze(asset, backend, TemporalOptions{}, "run", dir.path / "whole");
    ASSERT_TRUE(by_seek && by_pictures && whole);
    EXPECT_EQ(by_pictures->data, by_seek->data);
    EXPECT_EQ(whole->data, by_seek->data);
    const auto* result = by_seek->data.get<TemporalResult>();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->shots.size(), r.cuts + 1);
  }
}

// Sources whose pictures frame_at encodes with other colour sampling or depth than 8-bit 4:2:0,
// and one narrower than the picture width: the grey pictures of the pass still give the thumbnails
// a seek gives.
ZO_MEDIA_FIXTURE(fx_rgb, "rgb.mkv",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=320x180:rate=10:duration=1"
                    " -pix_fmt bgr0 -c:v ffv1 " +
                    quote(out)))
ZO_MEDIA_FIXTURE(fx_full_chroma_odd, "full-chroma.mkv",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=333x187:rate=10:duration=1"
                    " -pix_fmt yuv444p -c:v ffv1 " +
                    quote(out)))
ZO_MEDIA_FIXTURE(fx_ten_bit, "ten-bit.mkv",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=320x180:rate=10:duration=1"
                    " -pix_fmt yuv420p10le -c:v ffv1 " +
                    quote(out)))
ZO_MEDIA_FIXTURE(fx_narrow, "narrow.mkv",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=120x90:rate=10:duration=1"
                    " -pix_fmt yuv422p -c:v ffv1 " +
                    quote(out)))

TEST(TemporalAnalysis, GreyPicturesOfThePassForEverySampling) {
  const std::pair<const char*, const fs::path*> rows[] = {
      {"RGB", &fx_rgb()},
      {"4:4:4, odd size", &fx_full_chroma_odd()},
      {"10-bit", &fx_ten_bit()},
      {"narrower than the pictures", &fx_narrow()},
  };
  zo_media::FfmpegBackend backend;
  const std::string chain = *filter(TemporalOptions{});
  const std::string_view chains[] = {chain};
  for (const auto& [name, file] : rows) {
    SCOPED_TRACE(name);
    TempDir dir;
    const MediaAsset asset = probed_asset(backend, *file);
    auto pass = zo_media::analysis::shared_video_pass(backend, asset, chains, nullptr, kFrameWidth);
    ASSERT_TRUE(pass) << pass.error().to_string();
    ASSERT_TRUE(pass->pictures.has_value());
    const auto& points = pass->chains.front().points;
    ASSERT_EQ(pass->pictures->size(), points.size());
    for (std::size_t k : {std::size_t{0}, points.size() / 2, points.size() - 1}) {
      SCOPED_TRACE(k);
      auto sought = cut_thumbnail(dir.path / "seek", backend, asset, points[k].source_time_us);
      ASSERT_TRUE(sought) << sought.error().to_string();
      auto kept = picture_thumbnail(pass->pictures->jpeg(k));
      ASSERT_TRUE(kept) << kept.error().to_string();
      EXPECT_EQ(*kept, *sought);
    }
  }
}

TEST(TemporalAnalysis, PhotoAndRefusedThreshold) {
  TempDir dir;
  zo_media::FfmpegBackend backend;
  const MediaAsset photo = probed_asset(backend, fx_jpeg());
  auto doc = analyze(photo, backend, TemporalOptions{}, "run-3", dir.path / "photo");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->data, zo_contracts::analysis::AnalysisData(TemporalResult{false, {}, {}}));
  EXPECT_EQ(doc->version("algorithm"), "cuts-v2");
  EXPECT_EQ(stored_document(dir.path / "photo"), *doc);

  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    auto bad = shared ? analyze_metadata(photo, backend, TemporalOptions{100.5}, "run", dir.path / "bad", {})
                      : analyze(photo, backend, TemporalOptions{-1}, "run", dir.path / "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_analysis");
    EXPECT_EQ(bad.error().message, "镜头变化阈值必须在 0 到 100 之间");
    EXPECT_FALSE(fs::exists(dir.path / "bad"));
  }
}

// Four shots at 50 pictures a second (50, 51, 50 and 99 pictures), woven into 25 interlaced frames
// a second, top field first: the first cut falls between two frames, the other two on a second
// field, so frames 50 and 75 hold a field of each shot. Its progressive original is every other
// picture at 25 a second. The analysis sees the deinterlaced frames: the shots of both files match
// within a frame (the cuts at 1 s, 2.04 s and 3.04 s), and no shot starts on a woven frame.
TEST(TemporalAnalysis, InterlacedFootageIsCutOnItsDeinterlacedFrames) {
  TempDir dir;
  const std::string shots =
      "ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=320x240:rate=50 -f lavfi -i "
      "smptebars=size=320x240:rate=50 -f lavfi -i rgbtestsrc=size=320x240:rate=50 -f lavfi -i "
      "mandelbrot=size=320x240:rate=50 -filter_complex "
      "'[0]trim=end_frame=50[a];[1]trim=end_frame=51[b];[2]trim=end_frame=50[c];[3]trim=end_frame=99[d];"
      "[a][b][c][d]concat=n=4,";
  const fs::path woven = dir.path / "woven.mpg";
  const fs::path original = dir.path / "original.mpg";
  sh(shots + "interlace=scan=tff,setfield=tff[v]' -map '[v]' -c:v mpeg2video -q:v 2 -flags +ilme+ildct -top 1 -f vob " +
     quote(woven));
  sh(shots + "framestep=2[v]' -map '[v]' -c:v mpeg2video -q:v 2 -f vob " + quote(original));
  zo_media::FfmpegBackend backend;
  auto shots_of = [&](const fs::path& file) {
    const MediaAsset asset = probed_asset(backend, file);
    auto doc = analyze(asset, backend, TemporalOptions{}, "run-1", dir.path / file.stem());
    EXPECT_TRUE(doc) << doc.error().to_string();
    const auto* result = doc ? doc->data.get<TemporalResult>() : nullptr;
    return result ? result->shots : std::vector<Shot>{};
  };
  const auto want = shots_of(original);
  auto starts = [](const std::vector<Shot>& list) {
    std::string text;
    for (const Shot& s : list) text += std::to_string(s.range.start_us) + " ";
    return text;
  };
  ASSERT_EQ(want.size(), 4u) << starts(want);
  EXPECT_EQ(want[1].range.start_us, 1'000'000);
  EXPECT_EQ(want[2].range.start_us, 2'040'000);
  EXPECT_EQ(want[3].range.start_us, 3'040'000);
  const auto got = shots_of(woven);
  ASSERT_EQ(got.size(), want.size()) << starts(got);
  constexpr std::int64_t kFrameUs = 40'000;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(std::abs(got[i].range.start_us - want[i].range.start_us), kFrameUs);
    EXPECT_NE(got[i].range.start_us, 2'000'000);
    EXPECT_NE(got[i].range.start_us, 3'000'000);
  }
}

}  // namespace
