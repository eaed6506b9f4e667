#include "zo_render/timing.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zo_contracts::Clip;
using zo_contracts::RenderProfile;
using zo_contracts::Retime;

Clip video(std::int64_t start, std::int64_t in, std::int64_t out, std::optional<std::int64_t> retimed = {}) {
  Clip c;
  c.id = "c";
  c.asset_id = "a";
  c.source_in_us = in;
  c.source_out_us = out;
  c.timeline_start_us = start;
  if (retimed) c.retime = Retime{*retimed, true};
  return c;
}

Clip photo(std::int64_t start, std::int64_t shown) {
  Clip c = video(start, 0, 0);
  c.image_duration_us = shown;
  return c;
}

RenderProfile profile(std::uint32_t num, std::uint32_t den, std::uint32_t w = 1920, std::uint32_t h = 1080) {
  return RenderProfile{w, h, {num, den}};
}

TEST(ClipFrames, CountsFramesOnTheOutputGrid) {
  struct Case {
    const char* name;
    Clip clip;
    RenderProfile profile;
    std::int64_t frames;  // 0: refused as invalid_range
  };
  const Case cases[] = {
      {"one second at 30", video(0, 0, 1'000'000), profile(30, 1), 30},
      {"the next half second at 30", video(1'000'000, 0, 500'000), profile(30, 1), 15},
      {"first second at 30000/1001", video(0, 0, 1'000'000), profile(30000, 1001), 30},
      {"second second at 30000/1001", video(1'000'000, 0, 1'000'000), profile(30000, 1001), 30},
      {"third second at 30000/1001", video(2'000'000, 0, 1'000'000), profile(30000, 1001), 30},
      {"10 ms from 0 covers no frame", video(0, 0, 10'000), profile(30, 1), 0},
      {"10 ms across frame 1's rounding point", video(10'000, 0, 10'000), profile(30, 1), 1},
      {"a photo of two seconds at 25", photo(0, 2'000'000), profile(25, 1), 50},
      {"retimed to half speed", video(0, 5'000'000, 7'000'000, 4'000'000), profile(30, 1), 120},
      {"an empty range", video(0, 3, 3), profile(30, 1), 0},
      {"a reversed range", video(1'000'000, 5'000'000, 4'000'000), profile(30, 1), 0},
      // start + length passes 64 bits; the 128-bit arithmetic still counts exactly.
      {"near the end of time", video(INT64_MAX - 1'000'000, 0, 2'000'000), profile(1, 1), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = zo_render::timing::clip_frames(c.clip, c.profile);
    if (c.frames == 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, "invalid_range");
      EXPECT_EQ(got.error().message, "镜头区间未覆盖输出帧，请调整切点或输出帧率");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, c.frames);
    }
  }
}

TEST(ClipFrames, RefusesProfilesThatCannotBeEncoded) {
  const RenderProfile bad[] = {profile(30, 1, 1919, 1080), profile(30, 1, 1920, 0), profile(0, 1), profile(30, 0)};
  for (const RenderProfile& p : bad) {
    SCOPED_TRACE(testing::Message() << p.width << "x" << p.height << " " << p.frame_rate.num << "/" << p.frame_rate.den);
    auto got = zo_render::timing::clip_frames(video(0, 0, 1'000'000), p);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "invalid_profile");
  }
}

TEST(ClipFrames, ConsecutiveClipsShareTheirBoundaryFrames) {
  // Awkward lengths at an awkward rate: the counts add up to the frames of the whole span.
  const std::int64_t lengths[] = {1'234'567, 50'000, 999'999, 3'003'003, 46'683, 2'500'001};
  for (auto [num, den] : {std::pair{30000u, 1001u}, std::pair{24u, 1u}, std::pair{60000u, 1001u}}) {
    SCOPED_TRACE(testing::Message() << num << "/" << den);
    std::int64_t start = 0, total = 0;
    for (std::int64_t len : lengths) {
      auto n = zo_render::timing::clip_frames(video(start, 0, len), profile(num, den));
      ASSERT_TRUE(n.has_value());
      total += *n;
      start += len;
    }
    EXPECT_EQ(total, zo_render::timing::frame_at(start, num, den));
  }
}

// A frame stands by an output frame once it lies less than half an output frame after it, on the
// exact grid: at 30000/1001 output frame 1 stands at 33,366.7 µs, so a frame 50,050 µs after the
// in-point lies exactly half a frame after it and waits for frame 2 (its place rounded to the
// microsecond, 33,367, would let it in). A 60 fps frame between two 30 fps slots, read in whole
// microseconds a third of one early, waits as well. Retimed to half speed the source's frames are twice as
// close on the timeline; a photo's one frame always stands.
TEST(Timing, AFrameStandsLessThanHalfAFrameAfterItsOutputFrame) {
  struct Case {
    const char* name;
    Clip clip;
    std::int64_t frame_us, index;
    std::uint32_t num, den;
    bool want;
    zo_render::timing::SourceGrid grid{};
  };
  const Clip plain = video(0, 1'000'000, 3'000'000);
  const Clip half_grid = video(0, 5'450'000, 8'000'000);
  const auto ms60 = zo_render::timing::source_grid(zo_contracts::Rational{60, 1}, zo_contracts::Rational{1, 1000});
  const auto ms30 = zo_render::timing::source_grid(zo_contracts::Rational{30, 1}, zo_contracts::Rational{1, 1000});
  const Clip slow = video(0, 1'000'000, 3'000'000, 4'000'000);
  const Case cases[] = {
      {"at its own frame", plain, 1'033'333, 1, 30, 1, true},
      {"a millisecond late", plain, 1'034'000, 1, 30, 1, true},
      {"just under half a frame after", plain, 1'049'999, 1, 30, 1, true},
      {"exactly half a frame after: waits", plain, 1'050'000, 1, 30, 1, false},
      {"29.97: exactly half after frame 1", plain, 1'050'050, 1, 30000, 1001, false},
      {"29.97: a microsecond before it", plain, 1'050'049, 1, 30000, 1001, true},
      {"60 fps frame 5 at 30 fps frame 2", plain, 1'083'333, 2, 30, 1, false},
      {"60 fps frame 4 at 30 fps frame 2", plain, 1'066'667, 2, 30, 1, true},
      {"before the in-point, by frame 0", plain, 900'000, 0, 30, 1, true},
      {"half speed: frame 2 of the source at output frame 4", slow, 1'066'667, 4, 30, 1, true},
      {"half speed: not yet at output frame 3", slow, 1'066'667, 3, 30, 1, false},
      {"a photo", photo(0, 1'000'000), 5'000'000, 0, 30, 1, true},
      // Whole milliseconds put 60 fps frames a third of one either side of the 30 fps lines: on
      // their grid places they are ties and wait, every one.
      {"ms stamps: 60 fps frame 5 (83 ms) at 30 fps frame 2", plain, 1'083'000, 2, 30, 1, false, ms60},
      {"ms stamps: 60 fps frame 1 (17 ms) at 30 fps frame 0", plain, 1'017'000, 0, 30, 1, false, ms60},
      {"ms stamps: 60 fps frame 4 (67 ms) at 30 fps frame 2", plain, 1'067'000, 2, 30, 1, true, ms60},
      {"ms stamps off the grid keep their time", plain, 1'082'000, 2, 30, 1, true, ms60},
      {"without the grid 83 ms stands", plain, 1'083'000, 2, 30, 1, true},
      {"30 fps from 5.45 s: 5,533 ms waits as 5,500 ms does", half_grid, 5'533'000, 2, 30, 1, false, ms30},
      {"30 fps from 5.45 s: 5,500 ms by frame 2", half_grid, 5'500'000, 2, 30, 1, true, ms30},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zo_render::timing::stands_by(c.clip, c.grid, c.frame_us, c.index, c.num, c.den), c.want) << c.name;
}

// The grid's tolerance: half a millisecond, or half a tick of a coarser clock, at most a quarter of
// a frame; no grid without a rate.
TEST(Timing, ASourceGridToleratesHalfItsStampsPrecision) {
  using zo_contracts::Rational;
  struct Case {
    const char* name;
    std::optional<Rational> rate, time_base;
    std::uint32_t num;
    std::int64_t tolerance_us;
  };
  const Case cases[] = {
      {"Matroska at 60", Rational{60, 1}, Rational{1, 1000}, 60, 500},
      {"an MP4 remuxed from it (1/16000)", Rational{60, 1}, Rational{1, 16000}, 60, 500},
      {"a clock of 1/600 at 59.94", Rational{60000, 1001}, Rational{1, 600}, 60000, 833},
      {"a clock of its own frames (AVI at 30)", Rational{30, 1}, Rational{1, 30}, 30, 8'333},
      {"no rate", std::nullopt, Rational{1, 1000}, 0, 0},
  };
  for (const Case& c : cases) {
    const auto grid = zo_render::timing::source_grid(c.rate, c.time_base);
    EXPECT_EQ(grid.num, c.num) << c.name;
    EXPECT_EQ(grid.tolerance_us, c.tolerance_us) << c.name;
  }
}

// At a time of the source: less than half a source frame after it, the frame being the stated one
// or the spacing from the frame before where that is shorter. A file that pauses states a mean
// rate below its frames' (15 here for frames every 33 ms): the frame after a regular one still
// waits half its own spacing, and a frame after a pause waits half the stated frame.
TEST(Timing, AFrameStandsAtASourceTimeLessThanHalfASourceFrameAfterIt) {
  struct Case {
    const char* name;
    std::int64_t frame_us;
    std::optional<std::int64_t> previous_us;
    std::int64_t time_us;
    std::optional<zo_contracts::Rational> rate;
    bool want;
  };
  const zo_contracts::Rational r30{30, 1}, r15{15, 1}, r25{25, 1};
  const Case cases[] = {
      {"whole ms, its own frame", 1'033'000, 1'000'000, 1'033'333, r30, true},
      {"whole ms, the next frame", 1'067'000, 1'033'000, 1'033'333, r30, false},
      {"exactly half a frame after: waits", 1'020'000, 980'000, 1'000'000, r25, false},
      {"just under half", 1'019'999, 979'999, 1'000'000, r25, true},
      {"a mean rate of 15: the frame after a regular one", 1'033'000, 1'000'000, 1'010'000, r15, false},
      {"a mean rate of 15: after a pause, within half its stated frame", 5'000'000, 967'000, 4'970'000, r15, true},
      {"after a pause, before it", 5'000'000, 967'000, 4'000'000, r15, false},
      {"the first frame", 20'000, std::nullopt, 0, r25, false},
      {"no stated rate", 1'016'000, 1'000'000, 1'000'000, std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zo_render::timing::stands_at(c.frame_us, c.previous_us, c.time_us, c.rate), c.want) << c.name;
}

}  // namespace
