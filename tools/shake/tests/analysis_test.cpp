// The option check, the analysis size, the frame intake and the result of hand-made motions.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_shake/analysis.hpp"
#include "zo_shake/result.hpp"
#include "zo_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::MediaAsset;
using zo_contracts::MediaInfo;
using zo_contracts::MediaKind;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::ShakeOptions;
using zo_contracts::analysis::ShakeResult;
using zo_contracts::analysis::TimeRange;
using zo_shake::motion::Motion;
namespace analysis = zo_shake::analysis;

// The source path does not exist, so a test that succeeds with this asset cannot have read the
// clip. The tests that care about the length pass their own; a duration of 0 stands for unknown.
MediaAsset video(std::uint32_t w, std::uint32_t h, std::int64_t duration_us = 10'000'000, std::int32_t rotation = 0) {
  MediaAsset a;
  a.id = "asset-1";
  a.source_path = "/nonexistent/clip.mp4";
  a.source_size = 42;
  a.source_modified_ms = 1700000000000;
  a.info.kind = MediaKind::video;
  a.info.width = w;
  a.info.height = h;
  a.info.duration_us = duration_us;
  a.info.rotation_degrees = rotation;
  return a;
}

// Only the options change from case to case while the asset stays a plain 1920×1080 video, so a
// refusal can come from nothing but the edited option.
TEST(ShakeCollector, OptionsOutOfRangeAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* label;
    // A plain function pointer can hold only lambdas that capture nothing, so NaN and infinity are
    // handed in as arguments instead of being captured.
    void (*edit)(ShakeOptions&, double, double);
    bool ok;
  };
  // The values sit on both sides of each limit: fps 5 and 60 pass while 4.99 and 60.0001 do not,
  // so the limits themselves are allowed. NaN has its own cases because it compares false with
  // every bound, and a check that only asks for "too small" or "too large" would let it through.
  // The window must be odd but has no practical upper limit: 2 is refused, 4'000'000'001 passes
  // and still fits 32 bits.
  const Case cases[] = {
      {"defaults", [](ShakeOptions&, double, double) {}, true},
      {"fps 60", [](ShakeOptions& o, double, double) { o.fps = 60; }, true},
      {"fps 60.0001", [](ShakeOptions& o, double, double) { o.fps = 60.0001; }, false},
      {"fps 5", [](ShakeOptions& o, double, double) { o.fps = 5; }, true},
      {"fps 4.99", [](ShakeOptions& o, double, double) { o.fps = 4.99; }, false},
      {"fps NaN", [](ShakeOptions& o, double n, double) { o.fps = n; }, false},
      {"long side 640", [](ShakeOptions& o, double, double) { o.long_side = 640; }, true},
      {"long side 641", [](ShakeOptions& o, double, double) { o.long_side = 641; }, false},
      {"long side 63", [](ShakeOptions& o, double, double) { o.long_side = 63; }, false},
      {"sigma 0.049", [](ShakeOptions& o, double, double) { o.sigma_s = 0.049; }, false},
      {"sigma 2", [](ShakeOptions& o, double, double) { o.sigma_s = 2.0; }, true},
      {"sigma infinite", [](ShakeOptions& o, double, double i) { o.sigma_s = i; }, false},
      {"cross eps 0", [](ShakeOptions& o, double, double) { o.cross_eps_px = 0; }, true},
      {"cross eps negative", [](ShakeOptions& o, double, double) { o.cross_eps_px = -0.01; }, false},
      {"cross eps infinite", [](ShakeOptions& o, double, double i) { o.cross_eps_px = i; }, false},
      {"min swing 0", [](ShakeOptions& o, double, double) { o.min_swing_pct = 0; }, false},
      {"min swing NaN", [](ShakeOptions& o, double n, double) { o.min_swing_pct = n; }, false},
      {"min crossings 0", [](ShakeOptions& o, double, double) { o.min_crossings = 0; }, true},
      {"min crossings NaN", [](ShakeOptions& o, double n, double) { o.min_crossings = n; }, false},
      {"window 2", [](ShakeOptions& o, double, double) { o.window_seconds = 2; }, false},
      {"window 1", [](ShakeOptions& o, double, double) { o.window_seconds = 1; }, true},
      {"window huge odd", [](ShakeOptions& o, double, double) { o.window_seconds = 4'000'000'001u; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ShakeOptions o;
    c.edit(o, nan, inf);
    auto r = analysis::Collector::make(video(1920, 1080), o);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().code, "invalid_analysis");
      EXPECT_EQ(r.error().message, "抖动检测参数无效");
      // Code and message are the same for whichever option was wrong, and no details say which one
      // it was.
      EXPECT_EQ(r.error().details, std::nullopt);
    }
  }
}

// The asset's width and height are the picture as displayed (the probe has already exchanged
// them for a quarter turn), so the rotation does not exchange them again; non-square pixels are
// made square.
TEST(ShakeCollector, AnalysisSizeFollowsTheDisplayedPicture) {
  struct Case {
    std::uint32_t w, h;
    std::int32_t rotation;
    std::uint32_t long_side;
    std::uint64_t aw, ah;
    // Left out for the rows with square pixels, which therefore also cover an asset whose pixel
    // shape was never given.
    std::optional<zo_contracts::Rational> sar = std::nullopt;
  };
  // The longer displayed side becomes long_side and the other follows in proportion, with 16 as
  // the least: 4000×100 would give a height of 4 and gets 16, and an unknown 0×0 gives 16×16.
  // Small pictures are enlarged, 100×50 to 160×80. For 720×480 at 64 the exact height of 42.67
  // comes out as 42. With pixels of 64:45, 720×576 is shown as 1024×576 and gives 160×90; after a
  // quarter turn the same ratio stretches the height, so 576×720 gives 90×160.
  const Case cases[] = {
      {1920, 1080, 0, 160, 160, 90},  {1080, 1920, 90, 160, 90, 160}, {1080, 1920, -90, 160, 90, 160},
      {1080, 1920, 270, 160, 90, 160}, {1440, 1080, 0, 160, 160, 120}, {100, 50, 0, 160, 160, 80},
      {4000, 100, 0, 160, 160, 16},   {0, 0, 0, 160, 16, 16},         {720, 480, 0, 64, 64, 42},
      {1920, 1080, 0, 640, 640, 360}, {1, 1, 0, 640, 640, 640},
      // Non-square pixels: the shape shown, as the square-pixel equivalent is analysed.
      {720, 576, 0, 160, 160, 90, zo_contracts::Rational{64, 45}},
      {1440, 1080, 0, 160, 160, 90, zo_contracts::Rational{4, 3}},
      {720, 480, 0, 160, 160, 120, zo_contracts::Rational{8, 9}},
      {576, 720, 90, 160, 90, 160, zo_contracts::Rational{64, 45}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} rotated {} to {}", c.w, c.h, c.rotation, c.long_side));
    ShakeOptions o;
    o.long_side = c.long_side;
    auto asset = video(c.w, c.h, 1'000'000, c.rotation);
    asset.info.sample_aspect_ratio = c.sar;
    auto col = analysis::Collector::make(asset, o);
    ASSERT_TRUE(col);
    EXPECT_EQ(col->width, c.aw);
    EXPECT_EQ(col->height, c.ah);
    // The tap tells a shared decode what frames to deliver. Its size must equal the collector's
    // own, because blocks of any other size are not taken as frames.
    const auto tap = col->frame_tap();
    EXPECT_EQ(tap.width, c.aw);
    EXPECT_EQ(tap.height, c.ah);
    EXPECT_EQ(tap.fps, 20.0f);
  }
}

TEST(ShakeCollector, FramePipeFilterWritesTheRateAsAFloat) {
  // A whole rate is written without a decimal point, 20.0 as 20, while 29.97 keeps its digits. The
  // rate is reduced before scaling, and the gray format at the end gives one byte a pixel, which
  // is the block size the collector expects.
  EXPECT_EQ(analysis::frame_filter(20.0, 160, 90), "fps=20,scale=160:90:flags=area,format=gray");
  EXPECT_EQ(analysis::frame_filter(29.97, 160, 120), "fps=29.97,scale=160:120:flags=area,format=gray");
}

std::vector<std::uint8_t> bytes_of(std::size_t n, int seed) {
  std::vector<std::uint8_t> b(n);
  // The remainder keeps values within 0 … 250, so the cast to a byte loses nothing. With seed 0
  // the pixel at index 1 is 37, the value looked up in the stored frame below.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 37 + static_cast<std::size_t>(seed) * 11) % 251);
  return b;
}

// n frames give n − 1 motions; a block of another size is not a frame of this analysis.
TEST(ShakeCollector, FramesBecomeMotionsBetweenNeighbours) {
  ShakeOptions o;
  o.long_side = 64;
  auto c = analysis::Collector::make(video(64, 64), o);
  ASSERT_TRUE(c);
  // A 64×64 video at long side 64 is neither enlarged nor reduced, so a frame is 4096 bytes.
  const std::size_t n = c->width * c->height;
  c->push(bytes_of(n, 0));
  // The first frame has no neighbour yet: it is only kept as the previous one, converted from
  // bytes to floats.
  EXPECT_TRUE(c->motions.empty());
  ASSERT_TRUE(c->previous);
  EXPECT_EQ(c->previous->data[1], 37.0f);
  // One byte too few, one too many, and then a well-formed gray frame of 32×32: the size is
  // checked on both ways in, for raw bytes and for ready gray frames.
  c->push(bytes_of(n - 1, 1));
  c->push(bytes_of(n + 1, 1));
  c->push_gray(zo_shake::frame::Gray{std::vector<float>(32 * 32, 1.0f), 32, 32});
  EXPECT_TRUE(c->motions.empty());
  c->push(bytes_of(n, 0));
  c->push(bytes_of(n, 0));
  // Three frames of the right size have arrived by now, which makes two motions; had a refused
  // block counted, there would be more. The last two frames are identical, hence no shift at full
  // confidence.
  ASSERT_EQ(c->motions.size(), 2u);
  EXPECT_EQ(c->motions[1], (Motion{0, 0, 1}));
}

// A long video stops adding motions at the cap, and the capped collector still makes a whole,
// valid result of the capped length.
TEST(ShakeCollector, FramesBeyondTheCapAreNotKept) {
  ShakeOptions o;
  // At 5 fps, the lowest rate accepted, the cap is reached with the fewest frames.
  o.fps = 5;
  o.long_side = 64;
  auto c = analysis::Collector::make(video(16, 16, 0), o);
  ASSERT_TRUE(c);
  const std::vector<std::uint8_t> frame(c->width * c->height, 128);
  // One frame more than the rate times the seconds, since n frames give n − 1 motions: 5 · 7200 +
  // 1 = 36001 frames make 36000 motions, exactly five for each of the 7200 seconds.
  const std::uint64_t cap = 5ull * analysis::kMaxAnalysedSeconds + 1;
  // The ten frames past the cap are pushed without any check by the caller; the collector itself
  // has to ignore them.
  for (std::uint64_t i = 0; i < cap + 10; ++i) c->push(frame);
  EXPECT_TRUE(c->full());
  EXPECT_EQ(c->motions.size(), cap - 1);
  // The duration is 0, so no range is cut at the end of the media and the last second keeps its
  // full length.
  const ShakeResult r = analysis::build_result(video(16, 16, 0), o, c->width, c->height, c->motions);
  EXPECT_TRUE(r.applicable);
  ASSERT_EQ(r.seconds.size(), analysis::kMaxAnalysedSeconds);
  EXPECT_EQ(r.seconds.back().range, (TimeRange{7199'000'000, 7200'000'000}));
}

// Motions at 20 fps from one letter per second: 's' still, 'o' back and forth by 4 px every two
// frames (about nine reversals a second, a swing of 2.8 px against 1.28 px at long side 160).
std::vector<Motion> motions_of(std::string_view seconds) {
  std::vector<Motion> m;
  // Added up, the steps lead to 4, 0, −4 and back to 0, so the picture swings around one place and
  // never drifts.
  const float pattern[] = {4, -4, -4, 4};
  // Only 'o' seconds advance the phase. Each uses 20 steps, five whole patterns, so every shaking
  // second begins at the start of the pattern even after still ones.
  std::size_t phase = 0;
  for (char c : seconds)
    for (int k = 0; k < 20; ++k) m.push_back(c == 'o' ? Motion{pattern[phase++ % 4], 0, 0.9f} : Motion{0, 0, 1});
  if (!m.empty()) m.pop_back();  // n seconds of frames give 20n − 1 motions
  return m;
}

// One character a second, so a failed comparison shows the whole timeline at once.
std::string flags_of(const ShakeResult& r) {
  std::string s;
  for (const auto& sec : r.seconds) s += sec.shaking ? 'x' : '.';
  return s;
}

TEST(ShakeResultOfMotions, ShakingSecondsAndSegments) {
  struct Case {
    const char* label;
    std::string_view seconds;
    std::uint32_t window;
    std::string flags;
    std::vector<TimeRange> segments;
  };
  // Neighbouring flagged seconds merge into one segment with an exclusive end: "oossoo" gives 0 to
  // 2 s and 4 to 6 s. A lone shaking second counts inside a longer clip, but a clip of just one
  // second is never flagged, and neither is anything with a window of 1.
  const Case cases[] = {
      {"no motions", "", 3, "", {}},
      {"one second never shakes", "o", 3, ".", {}},
      {"all shaking", "ooo", 3, "xxx", {{0, 3'000'000}}},
      {"window 1 flags nothing", "ooo", 1, "...", {}},
      {"a run in the middle", "ssoooss", 3, "..xxx..", {{2'000'000, 5'000'000}}},
      {"one second is a segment", "ssoss", 3, "..x..", {{2'000'000, 3'000'000}}},
      {"two runs stay apart", "oossoo", 3, "xx..xx", {{0, 2'000'000}, {4'000'000, 6'000'000}}},
      {"still", "ssss", 3, "....", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ShakeOptions o;
    o.window_seconds = c.window;
    // At 60 s the asset is longer than any case, so segment ends stay on whole seconds and can be
    // turned into indices below.
    const auto asset = video(1920, 1080, 60'000'000);
    const ShakeResult r = analysis::build_result(asset, o, 160, 90, motions_of(c.seconds));
    EXPECT_EQ(r.applicable, !c.seconds.empty());
    EXPECT_EQ(r.algorithm, "lucas-kanade-translation");
    EXPECT_EQ(r.sample_fps, 20.0);
    EXPECT_EQ(r.analysis_width, 160u);
    EXPECT_EQ(r.analysis_height, 90u);
    EXPECT_EQ(flags_of(r), c.flags);
    // This must stop the test on a mismatch, because the loop below indexes r.segments by the
    // expected count.
    ASSERT_EQ(r.segments.size(), c.segments.size());
    // The totals are worked out again from the single seconds, so the summary fields are checked
    // against the result's own data and not against fixed numbers.
    std::size_t shaking = 0;
    double max_swing = 0;
    for (const auto& sec : r.seconds) {
      shaking += sec.shaking ? 1 : 0;
      max_swing = std::max(max_swing, sec.swing_pct);
    }
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& seg = r.segments[i];
      EXPECT_EQ(seg.range, c.segments[i]);
      EXPECT_EQ(seg.kind, "sustained_oscillation");
      double swing = 0, peak = 0, crossings = 0;
      // Microseconds become indices into r.seconds, the end being exclusive: 2'000'000 to
      // 5'000'000 covers seconds 2, 3 and 4.
      const auto first = static_cast<std::size_t>(seg.range.start_us / 1'000'000);
      const auto last = static_cast<std::size_t>(seg.range.end_us / 1'000'000);
      for (std::size_t j = first; j < last; ++j) {
        swing += r.seconds[j].swing_pct;
        crossings += r.seconds[j].crossings;
        peak = std::max(peak, r.seconds[j].swing_pct);
      }
      EXPECT_DOUBLE_EQ(seg.mean_swing_pct, swing / static_cast<double>(last - first));
      EXPECT_DOUBLE_EQ(seg.mean_crossings, crossings / static_cast<double>(last - first));
      EXPECT_DOUBLE_EQ(seg.peak_swing_pct, peak);
      // 0.8 is the default min_swing_pct. The 2.8 px swing of an 'o' second is about 1.75 % of the
      // long side of 160, well above it.
      EXPECT_GT(seg.mean_swing_pct, 0.8);
    }
    // With no seconds at all the divisor becomes 1, so the expected ratio is 0 and not the NaN of
    // 0 / 0.
    EXPECT_DOUBLE_EQ(r.shaking_ratio,
                     static_cast<double>(shaking) / static_cast<double>(std::max<std::size_t>(r.seconds.size(), 1)));
    EXPECT_DOUBLE_EQ(r.max_swing_pct, max_swing);
  }
}

// A second's range ends at the media's end, and never before its own start: frames lying past a
// short or unknown duration keep their whole second.
TEST(ShakeResultOfMotions, SecondRangesEndAtTheDuration) {
  struct Case {
    const char* label;
    std::int64_t duration_us;
    std::string_view seconds;
    std::vector<TimeRange> ranges;
  };
  // With a duration of 1.5 s, second 1 is cut to end at 1'500'000. Second 2 starts at 2'000'000,
  // already past the end, and cutting it too would put its end before its start.
  const Case cases[] = {
      {"whole seconds", 2'500'000, "ss", {{0, 1'000'000}, {1'000'000, 2'000'000}}},
      {"cut at the end", 1'500'000, "ss", {{0, 1'000'000}, {1'000'000, 1'500'000}}},
      {"frames past the end", 1'500'000, "sss", {{0, 1'000'000}, {1'000'000, 1'500'000}, {2'000'000, 3'000'000}}},
      {"unknown duration", 0, "ss", {{0, 1'000'000}, {1'000'000, 2'000'000}}},
      {"negative duration", -5, "s", {{0, 1'000'000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ShakeResult r = analysis::build_result(video(160, 90, c.duration_us), ShakeOptions{}, 160, 90,
                                                 motions_of(c.seconds));
    ASSERT_EQ(r.seconds.size(), c.ranges.size());
    for (std::size_t j = 0; j < c.ranges.size(); ++j) {
      SCOPED_TRACE(j);
      EXPECT_EQ(r.seconds[j].range, c.ranges[j]);
      EXPECT_LE(r.seconds[j].range.start_us, r.seconds[j].range.end_us);
    }
  }
}

// A photo is never decoded (its source does not even exist here), yet its options are checked
// and the ffmpeg version is recorded.
TEST(ShakeDocument, PhotoGivesANotApplicableDocument) {
  zo_test::TempDir dir;
  zo_media::FfmpegBackend backend;
  MediaAsset photo = video(4000, 3000, 0);
  photo.info.kind = MediaKind::image;
  // Neither directory is made here, so the analysis has to create the whole path before it writes
  // its document.
  const fs::path out = dir.path / "runs" / "r1";

  ShakeOptions bad;
  bad.window_seconds = 2;
  auto refused = analysis::analyze(photo, backend, bad, "run-1", out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_analysis");
  // A refusal comes before anything is written: not even the output directory may appear.
  EXPECT_FALSE(fs::exists(out));

  auto doc = analysis::analyze(photo, backend, ShakeOptions{}, "run-1", out);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const ShakeResult* r = doc->data.get<ShakeResult>();
  ASSERT_NE(r, nullptr);
  // Everything not set here keeps its default, so the comparison also proves that a photo gets no
  // analysis size, seconds or segments.
  ShakeResult expected;
  expected.algorithm = "lucas-kanade-translation";
  expected.sample_fps = 20.0;
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(doc->tool, zo_contracts::analysis::AnalysisTool::shake);
  EXPECT_EQ(doc->run_id, "run-1");
  EXPECT_EQ(doc->asset_id, "asset-1");
  EXPECT_EQ(doc->version("tool"), "0.2.0");
  ASSERT_TRUE(doc->version("ffmpeg"));
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(doc->version("ffmpeg")->rfind("ffmpeg version", 0), 0u);

  auto text = zo_basics::read_file(out / "result.json");
  ASSERT_TRUE(text);
  // Reading the file back and comparing whole documents shows that no field is lost or changed on
  // the way through JSON.
  auto back = zo_contracts::from_json<AnalysisDocument>(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, *doc);
  // The parameters are an in-memory value: keys in sorted order.
  EXPECT_EQ(*zo_contracts::json::write_value(doc->parameters),
            R"({"cross_eps_px":0.04,"fps":20.0,"long_side":160,"min_crossings":2.5,"min_swing_pct":0.8,"sigma_s":0.3,"window_seconds":3})");
}

}  // namespace
