#include <gtest/gtest.h>

#include <functional>

#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/sample_times.hpp"
#include "zo_test/large_photos.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_media;
using namespace zo_test::media;
using zo_contracts::MediaAsset;
using zo_contracts::SampleRequest;

MediaAsset asset_of(const FfmpegBackend& b, const fs::path& p) {
  MediaAsset a;
  a.id = "asset-1";
  a.name = p.filename().string();
  a.source_path = p.string();
  auto info = b.probe(p);
  EXPECT_TRUE(info) << info.error().to_string();
  if (info) a.info = *info;
  return a;
}

std::vector<std::string> frame_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n.rfind("frame-", 0) == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Frames in whole milliseconds, as Matroska stores 30 fps, then a pause of four seconds: each time
// names the frame standing at it (a frame a millisecond off its ideal time its own, one exactly
// half its spacing after it the one before, inside the pause the frame before it), and none a
// frame or more past the last frame.
TEST(Select, StandingFrameTimesNameTheFrameOnScreen) {
  const std::vector<std::int64_t> frames = {0, 33'000, 67'000, 100'000, 4'100'000};
  const std::vector<std::int64_t> times = {0,       16'500,  16'501,    33'333,    66'667,   83'500,
                                         83'501,  2'000'000, 4'090'000, 4'100'000, 4'133'332, 4'133'334};
  const std::vector<std::optional<std::int64_t>> want = {0,       0,         33'000,    33'000,    67'000,   67'000,
                                                         100'000, 100'000,   4'100'000, 4'100'000, 4'100'000, std::nullopt};
  EXPECT_EQ(standing_frame_times(times, frames, zo_contracts::Rational{30, 1}, {}), want);
}

// The last frame stands until the stream's own end when that lies past a frame after it (a held
// last frame), and for a frame when it does not; the stream's end is the earlier of the length the
// file states and the one the import read (a file cut short ends with its last picture).
TEST(Select, TheLastFrameStandsUntilTheStreamsOwnEnd) {
  const std::vector<std::int64_t> frames = {0, 33'333, 4'000'000};
  const std::vector<std::int64_t> times = {2'000'000, 4'033'332, 4'033'334, 5'499'999, 5'500'000};
  using T = std::vector<std::optional<std::int64_t>>;
  const zo_contracts::Rational rate{30, 1};
  EXPECT_EQ(standing_frame_times(times, frames, rate, {}, 5'500'000),
            (T{33'333, 4'000'000, 4'000'000, 4'000'000, std::nullopt}));
  EXPECT_EQ(standing_frame_times(times, frames, rate, {}, 4'000'000),
            (T{33'333, 4'000'000, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(standing_frame_times(times, frames, rate, {}),
            (T{33'333, 4'000'000, std::nullopt, std::nullopt, std::nullopt}));

  zo_contracts::MediaInfo info;
  info.kind = zo_contracts::MediaKind::video;
  info.frame_rate = rate;
  info.duration_us = 5'500'000;
  EXPECT_EQ(zo_media::stream_end_us(info, std::nullopt), 5'500'000);
  EXPECT_EQ(zo_media::stream_end_us(info, 10'000'000), 5'500'000);  // a header's length past the pictures
  EXPECT_EQ(zo_media::stream_end_us(info, 3'000'000), 3'000'000);   // a record longer than the stream
  EXPECT_EQ(zo_media::last_frame_end_us(info, 5'500'000, 4'000'000), 5'500'000);
  EXPECT_EQ(zo_media::last_frame_end_us(info, 4'000'000, 4'000'000), 4'033'333);
  EXPECT_EQ(zo_media::held_to_stream_end(5'500'000), "tpad=stop_mode=clone:stop=-1,trim=end=5.500000,");
  info.kind = zo_contracts::MediaKind::image;
  EXPECT_EQ(zo_media::stream_end_us(info, std::nullopt), INT64_MAX);
  EXPECT_EQ(zo_media::held_to_stream_end(INT64_MAX), "");
}

TEST(Thumbnail, VideoAndStillsFitThe480Box) {
  FfmpegBackend b;
  TempDir dir;
  struct Row {
    fs::path source;
    std::string out;
    std::uint32_t w, h;
  } rows[] = {{fx_video(), "deep/a/thumb.jpg", 480, 360}, {fx_png(), "b/thumb.png", 480, 240}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.out);
    auto r = b.thumbnail(row.source, dir.path / row.out);
    ASSERT_TRUE(r) << r.error().to_string();
    auto info = b.probe(dir.path / row.out);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, row.w);
    EXPECT_EQ(info->height, row.h);
  }
  auto missing = FfmpegBackend("/nonexistent/ffmpeg", "ffprobe").thumbnail(fx_video(), dir.path / "x.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "无法启动 ffmpeg thumbnail");
}

// A data root whose path holds a '%' ("img%03d", "a%20b", "100%"): the pictures are written
// there, under their own names, never read as a frame-number pattern.
TEST(Pictures, WrittenUnderFoldersWhoseNamesHoldAPercentSign) {
  FfmpegBackend b;
  TempDir dir;
  const MediaAsset video = asset_of(b, fx_long());
  const MediaAsset photo = asset_of(b, fx_png());
  for (const char* name : {"img%03d", "a%20b", "100%", "%%d"}) {
    SCOPED_TRACE(name);
    const fs::path root = dir.path / name;
    fs::create_directories(root);
    auto thumb = b.thumbnail(fx_video(), root / "thumb.jpg");
    ASSERT_TRUE(thumb) << thumb.error().to_string();
    EXPECT_TRUE(fs::exists(root / "thumb.jpg"));
    auto frame = b.frame_at(video, 1'000'000, 80, root / "frame.jpg");
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_TRUE(fs::exists(root / "frame.jpg"));
    auto proxy = b.create_proxy(photo, root / "proxy.jpg");
    ASSERT_TRUE(proxy) << proxy.error().to_string();
    EXPECT_TRUE(fs::exists(root / "proxy.jpg"));
    SampleRequest req;
    req.interval_us = 1000000;
    req.max_width = 80;
    req.max_height = 80;
    auto samples = b.sample_frames(video, req, root / "s");
    ASSERT_TRUE(samples) << samples.error().to_string();
    ASSERT_EQ(samples->size(), 4u);
    for (const auto& sample : *samples) {
      EXPECT_EQ(fs::path(sample.image_path).parent_path(), root / "s");
      EXPECT_TRUE(fs::exists(sample.image_path)) << sample.image_path;
    }
    EXPECT_EQ(frame_files(root / "s").size(), 4u);
  }
}

TEST(Sampling, RequestChecks) {
  FfmpegBackend b;
  TempDir dir;
  MediaAsset video;
  video.id = "v";
  video.source_path = fx_video().string();
  video.info.kind = zo_contracts::MediaKind::video;
  video.info.duration_us = 10000000;
  MediaAsset still = video;
  still.info.kind = zo_contracts::MediaKind::image;
  still.info.duration_us = 0;
  struct Row {
    std::string label;
    const MediaAsset* asset;
    SampleRequest req;
    std::string message;
  };
  SampleRequest zero_interval;
  zero_interval.interval_us = 0;
  zero_interval.timestamps_us = std::vector<std::int64_t>{0};
  SampleRequest zero_width;
  zero_width.max_width = 0;
  SampleRequest bad_range;
  bad_range.start_us = 5000000;
  bad_range.end_us = 5000000;
  SampleRequest past_end;
  past_end.end_us = 11000000;
  SampleRequest at_duration;
  at_duration.timestamps_us = std::vector<std::int64_t>{10000000};
  SampleRequest negative;
  negative.timestamps_us = std::vector<std::int64_t>{-1};
  SampleRequest empty_times;
  empty_times.timestamps_us = std::vector<std::int64_t>{};
  SampleRequest still_time;
  still_time.timestamps_us = std::vector<std::int64_t>{1000};
  const Row rows[] = {
      {"interval 0 with times", &video, zero_interval, "抽帧间隔和缩放尺寸必须为正"},
      {"zero width", &video, zero_width, "抽帧间隔和缩放尺寸必须为正"},
      {"start not below end", &video, bad_range, "抽帧需要有效的源区间"},
      {"end beyond duration", &video, past_end, "抽帧需要有效的源区间"},
      {"time at duration", &video, at_duration, "请求时间必须位于原素材范围内"},
      {"negative time", &video, negative, "请求时间必须位于原素材范围内"},
      {"no times", &video, empty_times, "请求时间必须位于原素材范围内"},
      {"still time other than 0", &still, still_time, "请求时间必须位于原素材范围内"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto r = b.sample_frames(*row.asset, row.req, dir.path / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_sampling");
    EXPECT_EQ(r.error().message, row.message);
    EXPECT_FALSE(fs::exists(dir.path / "out"));
  }
}

// The count of requested times is bounded by the frames of the range and by a fixed ceiling; it is
// worked out before any time is made, and a refused request touches nothing.
TEST(Sampling, RequestedTimesAreBounded) {
  MediaAsset video;  // 10 s at 10 frames per second: 101 times at most over the whole clip
  video.id = "v";
  video.info.kind = zo_contracts::MediaKind::video;
  video.info.duration_us = 10000000;
  video.info.frame_rate = zo_contracts::Rational{10, 1};
  MediaAsset unknown_rate = video;
  unknown_rate.info.frame_rate.reset();
  MediaAsset still = video;
  still.info.kind = zo_contracts::MediaKind::image;
  still.info.duration_us = 0;
  auto interval = [](std::int64_t us, std::optional<std::int64_t> end = std::nullopt) {
    SampleRequest r;
    r.interval_us = us;
    r.end_us = end;
    return r;
  };
  auto times = [](std::size_t n, std::int64_t step) {
    SampleRequest r;
    r.timestamps_us.emplace();
    for (std::size_t i = 0; i < n; ++i) r.timestamps_us->push_back(static_cast<std::int64_t>(i) * step);
    return r;
  };
  struct Row {
    std::string label;
    const MediaAsset* asset;
    SampleRequest req;
    std::size_t count;    // when accepted
    std::string message;  // when refused
  };
  const Row rows[] = {
      {"interval 1 us", &video, interval(1), 0, "抽帧数量超出上限：请求 10000000 帧，最多 101 帧"},
      {"interval 1 us, no frame rate", &unknown_rate, interval(1), 0, "抽帧数量超出上限：请求 10000000 帧，最多 10000 帧"},
      {"one more than the frames", &video, interval(99009), 0, "抽帧数量超出上限：请求 102 帧，最多 101 帧"},
      {"at the frame bound", &video, interval(99010), 101, ""},
      {"frames of the range, not the clip", &video, interval(90000, 1000000), 0, "抽帧数量超出上限：请求 12 帧，最多 11 帧"},
      {"too many explicit times", &unknown_rate, times(10001, 1), 0, "抽帧数量超出上限：请求 10001 帧，最多 10000 帧"},
      {"explicit times at the ceiling", &unknown_rate, times(10000, 1), 10000, ""},
      {"more explicit times than frames", &video, times(102, 1000), 0, "抽帧数量超出上限：请求 102 帧，最多 101 帧"},
      {"explicit times at the frame bound", &video, times(101, 1000), 101, ""},
      {"repeated times count once", &video, times(10000, 0), 1, ""},
      {"a still asked at 0 many times", &still, times(10000, 0), 1, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto r = sample_times(*row.asset, row.req);
    if (row.message.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->size(), row.count);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "invalid_sampling");
      EXPECT_EQ(r.error().message, row.message);
    }
  }
  FfmpegBackend b;
  TempDir dir;
  auto refused = b.sample_frames(video, interval(1), dir.path / "out");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_sampling");
  EXPECT_FALSE(fs::exists(dir.path / "out"));
}

TEST(Sampling, IntervalGivesTheFrameAtEachStep) {
  FfmpegBackend b;
  TempDir dir;
  auto asset = asset_of(b, fx_long());
  SampleRequest req;
  req.interval_us = 1000000;
  req.max_width = 80;
  req.max_height = 80;
  auto r = b.sample_frames(asset, req, dir.path / "s");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 4u);
  for (std::size_t i = 0; i < r->size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = (*r)[i];
    EXPECT_EQ(s.asset_id, "asset-1");
    EXPECT_EQ(s.requested_time_us, static_cast<std::int64_t>(i) * 1000000);
    EXPECT_EQ(s.source_time_us, static_cast<std::int64_t>(i) * 1000000);
    EXPECT_EQ(s.width, 80u);
    EXPECT_EQ(s.height, 60u);
    EXPECT_TRUE(fs::exists(s.image_path));
  }
  EXPECT_TRUE(fs::exists(dir.path / "s" / "sampling.filter"));
  EXPECT_FALSE(fs::exists(dir.path / "s" / "sampling.mode"));
}

TEST(Sampling, ExplicitTimesSortedOnceEachWithExactFrameTimes) {
  FfmpegBackend b;
  TempDir dir;
  auto asset = asset_of(b, fx_long());
  SampleRequest req;
  req.timestamps_us = std::vector<std::int64_t>{2550000, 500000, 500000, 0};
  auto r = b.sample_frames(asset, req, dir.path / "s");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].requested_time_us, 0);
  EXPECT_EQ((*r)[0].source_time_us, 0);
  EXPECT_EQ((*r)[1].requested_time_us, 500000);
  EXPECT_EQ((*r)[1].source_time_us, 500000);
  EXPECT_EQ((*r)[2].requested_time_us, 2550000);
  EXPECT_EQ((*r)[2].source_time_us, 2500000);  // 10 fps: 2.55 s lies midway, the earlier frame stands
  EXPECT_EQ(frame_files(dir.path / "s").size(), 3u);
}

// A sample is taken and timed as a clip shows the frame, whatever the container's start: in a file
// whose first frame comes one frame late, the bars begin at 2.04 s, and the frame just before is
// still the first picture; in the containers that start later the bars begin at 2 s.
TEST(Sampling, FramesAreTimedAsClipsShowThem) {
  struct Row {
    const char* name;
    const fs::path& file;
    std::int64_t bars_us;
  };
  const Row rows[] = {
      {"AVI starting at 0", fx_late_first_frame(), 2'040'000},
      {"MPEG-TS", fx_late_first_frame_ts(), 2'000'000},
      {"MP4 written with an offset", fx_late_first_frame_offset(), 2'000'000},
  };
  FfmpegBackend b;
  const std::vector<int> bars = luma_thumb(fx_late_first_frame(), 3'000'000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto asset = asset_of(b, row.file);
    const std::int64_t before_us = row.bars_us - 40'000;
    SampleRequest req;
    req.timestamps_us = std::vector<std::int64_t>{before_us, row.bars_us};
    auto r = b.sample_frames(asset, req, dir.path / "s");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 2u);
    const std::pair<std::int64_t, bool> want[] = {{before_us, false}, {row.bars_us, true}};
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(want[i].first);
      const auto& sample = (*r)[i];
      EXPECT_EQ(sample.requested_time_us, want[i].first);
      EXPECT_EQ(sample.source_time_us, want[i].first);
      const double d = luma_distance(luma_thumb(sample.image_path), bars);
      EXPECT_EQ(d < 10, want[i].second) << d;
    }
  }
}

TEST(Sampling, TimeAfterTheLastFrameIsUnavailable) {
  FfmpegBackend b;
  TempDir dir;
  auto asset = asset_of(b, fx_video());
  asset.info.duration_us = 2000000;  // as a container longer than its pictures reports
  SampleRequest req;
  req.timestamps_us = std::vector<std::int64_t>{100000, 1500000};
  auto r = b.sample_frames(asset, req, dir.path / "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "sampling_unavailable");
  EXPECT_EQ(r.error().message, "请求时间之后没有可解码帧");
  EXPECT_EQ(r.error().details, std::optional<std::string>("1500000"));
}

// Pictures that stop short of the times asked for, with no frame after them, are a file cut short:
// a sampling over the first 60 % of a faststart MP4 recorded at its stated length (as imports
// before the pictures' end was measured made it) fails as a clip there would, instead of its later
// samples all showing the last picture; times inside its pictures, a pause of variable-rate
// footage and a sound longer than the picture still sample.
TEST(Sampling, ACutOffSourceFailsInsteadOfHoldingItsLastPicture) {
  FfmpegBackend b;
  TempDir dir;
  const fs::path whole = dir.path / "whole.mp4";
  make_video(whole, 10.0, 10, 10, true, "-movflags +faststart");
  const fs::path cut = dir.path / "cut.mp4";
  cut_off_copy(whole, cut, 0.6);
  struct Row {
    std::string name;
    fs::path source;
    std::optional<std::int64_t> stated_us;  // the length the record states, when not the probe's
    std::optional<std::vector<std::int64_t>> times;  // else every second
    bool fails;
  };
  const Row rows[] = {
      {"every second of the stated length", cut, 10'000'000, std::nullopt, true},
      {"times past the last picture", cut, 10'000'000, std::vector<std::int64_t>{1'000'000, 8'000'000}, true},
      {"times inside the pictures", cut, 10'000'000, std::vector<std::int64_t>{1'000'000, 3'000'000}, false},
      {"a pause of variable-rate footage", fx_frame_gap(), std::nullopt, std::nullopt, false},
      {"a sound longer than the picture", fx_longer_audio(), std::nullopt, std::nullopt, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto asset = asset_of(b, row.source);
    if (row.stated_us) asset.info.duration_us = *row.stated_us;
    SampleRequest req;
    req.max_width = 80;
    if (row.times) req.timestamps_us = row.times;
    else req.interval_us = 1'000'000;
    auto r = b.sample_frames(asset, req, dir.path / std::to_string(++n));
    if (!row.fails) {
      EXPECT_TRUE(r) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << r->size() << " samples, the last at " << r->back().source_time_us;
    EXPECT_EQ(r.error().code, "media_error");
    EXPECT_EQ(r.error().message, "视频没有完整解码，文件可能不完整");
    EXPECT_TRUE(r.error().details.value_or("").starts_with("asset asset-1 (" + cut.string() + "): samples: decoded "))
        << r.error().to_string();
  }
}

// The sampling reads the file up to its last time, not to its end: a 20 s recording whose pictures
// are damaged from 2 s on (a decoder refuses most of its frames, which fails a decode of the whole
// file) still gives its frames before 2 s, whichever way the times are asked for.
TEST(Sampling, TimesBeforeADamagedTailAreSampled) {
  TempDir dir;
  const fs::path whole = dir.path / "whole.mkv", damaged = dir.path / "damaged.mkv";
  sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=160x120:rate=10:duration=20 -c:v mjpeg " +
     quote(whole));
  // Every picture from the 21st on blanked, its packet kept: the container still reads whole.
  std::string bytes = read_text(whole);
  const std::string start("\xFF\xD8\xFF", 3), end("\xFF\xD9", 2);
  int pictures = 0;
  for (std::size_t at = bytes.find(start); at != std::string::npos; at = bytes.find(start, at + 1)) {
    if (++pictures <= 20) continue;
    const std::size_t stop = bytes.find(end, at);
    ASSERT_NE(stop, std::string::npos);
    std::fill(bytes.begin() + long(at), bytes.begin() + long(stop + end.size()), '\0');
  }
  ASSERT_EQ(pictures, 200);
  write_text(damaged, bytes);
  FfmpegBackend b;
  const auto asset = asset_of(b, damaged);
  struct Row {
    const char* name;
    SampleRequest req;
    std::vector<std::int64_t> frames;
  };
  SampleRequest explicit_times, interval, keyframes;
  explicit_times.timestamps_us = std::vector<std::int64_t>{1'200'000, 500'000};
  interval.interval_us = 500'000;
  interval.end_us = 1'600'000;
  keyframes.timestamps_us = std::vector<std::int64_t>{1'800'000};
  keyframes.keyframe_tolerance_us = 0;
  const Row rows[] = {{"explicit times", explicit_times, {500'000, 1'200'000}},
                      {"an interval", interval, {0, 500'000, 1'000'000, 1'500'000}},
                      {"key frames first", keyframes, {1'800'000}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = b.sample_frames(asset, row.req, dir.path / row.name);
    ASSERT_TRUE(r) << r.error().to_string();
    std::vector<std::int64_t> got;
    for (const auto& sample : *r) got.push_back(sample.source_time_us);
    EXPECT_EQ(got, row.frames);
  }
}

TEST(Sampling, KeyFrameAttemptAcceptedOrReplaced) {
  FfmpegBackend b;
  auto asset = asset_of(b, fx_long());
  struct Row {
    std::int64_t tolerance;
    std::string mode;
    std::vector<std::int64_t> frames;
    // Key frames every second: 0.5 s and 1.5 s lie midway between two, the earlier stands.
  } rows[] = {{2000000, "keyframe", {0, 1000000}}, {100000, "full", {500000, 1500000}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    TempDir dir;
    // A stale frame file of an earlier run and a file of someone else's.
    write_text(dir.path / "s" / "frame-000009.jpg", "old");
    write_text(dir.path / "s" / "frame-notes.txt", "keep");
    SampleRequest req;
    req.timestamps_us = std::vector<std::int64_t>{500000, 1500000};
    req.keyframe_tolerance_us = row.tolerance;
    auto r = b.sample_frames(asset, req, dir.path / "s");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(read_text(dir.path / "s" / "sampling.mode"), row.mode);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].source_time_us, row.frames[0]);
    EXPECT_EQ((*r)[1].source_time_us, row.frames[1]);
    EXPECT_TRUE(fs::exists(dir.path / "s" / "frame-notes.txt"));
    if (row.mode == "full") {
      EXPECT_EQ(frame_files(dir.path / "s"), (std::vector<std::string>{"frame-000001.jpg", "frame-000002.jpg", "frame-notes.txt"}));
    }
  }
}

TEST(Sampling, StillGivesOneSampleAtZero) {
  FfmpegBackend b;
  TempDir dir;
  auto asset = asset_of(b, fx_png());
  for (auto times : {std::optional<std::vector<std::int64_t>>(), std::optional<std::vector<std::int64_t>>({0, 0})}) {
    SampleRequest req;
    req.timestamps_us = times;
    req.max_width = 100;
    auto r = b.sample_frames(asset, req, dir.path / "s");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].requested_time_us, 0);
    EXPECT_EQ((*r)[0].width, 100u);
    EXPECT_EQ((*r)[0].height, 50u);
  }
}

TEST(Sampling, StopBeforehandIsCancelled) {
  FfmpegBackend b;
  TempDir dir;
  auto asset = asset_of(b, fx_video());
  b.stop()->store(true);
  auto r = b.sample_frames(asset, SampleRequest{}, dir.path / "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "cancelled");
}

// frame_at takes the frame a clip shows at the time, on the picture's own axis: in a file whose
// picture starts 0.5 s after its sound, and inside a key frame interval of MPEG-TS (also one cut out of
// a stream) and MPEG-PS, as in a plain MP4.
TEST(FrameAt, TakesTheFrameAtTheTimeOfThePicture) {
  struct Row {
    const char* name;
    const fs::path& file;
  };
  const Row rows[] = {
      {"MP4", fx_gop_mp4()},
      {"MP4 with its picture after its sound", fx_gop_late_picture()},
      {"MPEG-TS", fx_gop_ts()},
      {"MPEG-TS in 192-byte packets", fx_gop_m2ts()},
      {"MPEG-TS cut out of a stream", fx_gop_ts_cut()},
      {"MPEG-PS", fx_gop_ps()},
  };
  FfmpegBackend b;
  TempDir dir;
  const auto frames = shown_frames(fx_gop_mp4(), 160, 120);
  ASSERT_EQ(frames.size(), 120u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto asset = asset_of(b, row.file);
    // 0, a key frame, and inside a key frame interval.
    for (const std::size_t frame : {0u, 30u, 81u, 104u}) {
      SCOPED_TRACE(frame);
      const fs::path picture = dir.path / fmt::format("{}-{}.jpg", row.name, frame);
      // The time rounded down: the frame's own time, or just before it.
      auto taken = b.frame_at(asset, static_cast<std::int64_t>(frame) * 1'000'000 / 30, 160, picture);
      ASSERT_TRUE(taken) << taken.error().to_string();
      EXPECT_EQ(nearest_frame(shown_frames(picture, 160, 120).at(0), frames), frame);
    }
  }
}

TEST(FrameAt, ChecksTimesAndWritesOnlyRealPictures) {
  FfmpegBackend b;
  TempDir dir;
  auto asset = asset_of(b, fx_video());
  for (auto [t, w] : {std::pair<std::int64_t, std::uint32_t>{-1, 100}, {0, 0}}) {
    auto r = b.frame_at(asset, t, w, dir.path / "never" / "f.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_sampling");
    EXPECT_EQ(r.error().message, "取帧需要有效的时间和宽度");
  }
  EXPECT_FALSE(fs::exists(dir.path / "never"));

  auto ok = b.frame_at(asset, 500000, 100, dir.path / "f" / "a.jpg");
  ASSERT_TRUE(ok) << ok.error().to_string();
  auto info = b.probe(dir.path / "f" / "a.jpg");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 100u);
  EXPECT_EQ(info->height, 76u);  // 120 * 100 / 160 = 75, rounded to even

  auto wide = b.frame_at(asset, 0, 1000, dir.path / "f" / "b.jpg");
  ASSERT_TRUE(wide);
  EXPECT_EQ(b.probe(dir.path / "f" / "b.jpg")->width, 160u);  // never wider than the source

  // An older picture under the name does not outlive a run that made none.
  fs::copy_file(dir.path / "f" / "a.jpg", dir.path / "f" / "late.jpg");
  auto late = b.frame_at(asset, 5000000, 100, dir.path / "f" / "late.jpg");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "sampling_unavailable");
  EXPECT_EQ(late.error().message, "这个时间没有可解码帧");
  EXPECT_EQ(late.error().details, std::optional<std::string>("5000000"));
  EXPECT_FALSE(fs::exists(dir.path / "f" / "late.jpg"));
  for (const auto& e : fs::directory_iterator(dir.path / "f")) EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  auto still = asset_of(b, fx_png());
  ASSERT_TRUE(b.frame_at(still, 9000000, 50, dir.path / "f" / "still.jpg"));
}

// Every other operation that decodes a still for output takes a photo larger than the renderer's
// side, with its shape: the thumbnail, a sample, a frame at a time and the proxy (at its own size).
TEST(LargePhotos, EveryPictureOperationTakesThem) {
  TempDir dir;
  FfmpegBackend b;
  struct Photo {
    std::string name;
    const fs::path& (*file)();
    bool proxy;  // a proxy is the whole photo as PNG, a long write: one of each decoder makes one
  };
  std::vector<Photo> photos = {{"JPEG panorama", fx_panorama_jpeg, true}, {"PNG panorama", fx_panorama_png, false}};
  if (have_heif_enc()) photos.push_back({"HEIC panorama", fx_panorama_heic, true});
  auto size_of = [&](const fs::path& file) {
    auto info = b.probe(file);
    EXPECT_TRUE(info) << info.error().to_string();
    return info ? std::pair{info->width, info->height} : std::pair{0u, 0u};
  };
  for (const auto& photo : photos) {
    SCOPED_TRACE(photo.name);
    const MediaAsset a = asset_of(b, photo.file());
    const fs::path out = dir.path / photo.name;
    const bool wide = a.info.width > a.info.height;
    struct Operation {
      std::string name;
      std::function<zo_contracts::Result<fs::path>()> run;
      std::uint32_t long_side;  // 0: the photo's own size
    };
    const Operation operations[] = {
        {"thumbnail",
         [&]() -> zo_contracts::Result<fs::path> {
           ZO_TRY(b.thumbnail(photo.file(), out / "thumb.jpg"));
           return out / "thumb.jpg";
         },
         480},
        {"sample",
         [&]() -> zo_contracts::Result<fs::path> {
           SampleRequest req;
           req.interval_us = 1000000;
           req.max_width = 160;
           req.max_height = 160;
           auto samples = ZO_TRY(b.sample_frames(a, req, out / "frames"));
           return fs::path(samples.at(0).image_path);
         },
         160},
        {"frame_at",
         [&]() -> zo_contracts::Result<fs::path> {
           ZO_TRY(b.frame_at(a, 0, 100, out / "frame.jpg"));
           return out / "frame.jpg";
         },
         100},
        {"proxy",
         [&]() -> zo_contracts::Result<fs::path> {
           ZO_TRY(b.create_proxy(a, out / "proxy.png"));
           return out / "proxy.png";
         },
         0},
    };
    for (const auto& op : operations) {
      SCOPED_TRACE(op.name);
      if (op.name == "proxy" && !photo.proxy) continue;
      auto made = op.run();
      ASSERT_TRUE(made) << made.error().to_string();
      const auto [w, h] = size_of(*made);
      if (op.long_side == 0) {
        EXPECT_EQ((std::pair{w, h}), (std::pair{a.info.width, a.info.height}));
      } else {
        EXPECT_EQ(wide ? w : h, op.long_side);
        EXPECT_EQ(w > h, wide);
      }
    }
  }
}

}  // namespace
