/*
 * Tests the path from an analysis to the cut points of a plan: cues_in takes a range out of a
 * song's cues, thin_cues spaces them, and usable, cue_grid and cue_step_us build on that. Most
 * rows sit exactly on a limit or one microsecond beyond it, so a change from >= to > or a
 * different rounding shows up. The loops compare with EXPECT, which lets the remaining rows run
 * after a mismatch.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "zo_bgm/beat_analysis_ext.hpp"
#include "zo_bgm/brief_bgm_ext.hpp"

namespace {
using namespace zo_contracts::bgm;
using Times = std::vector<std::int64_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ThinCues, KeepsTheGapToTheEndsAndToEachOther) {
  // The gap usable starts with at the standard spacing: 9/10 of 1500000. With a span of 6000000 a
  // cue must lie from 1350000 to 4650000, both included.
  constexpr std::int64_t gap = 1'350'000;
  // In the list order row 4000000 is taken first, 1500000 then lies before it and is dropped, and
  // 6000000 is far enough on. In the row with three accents 1650001 is 1349999 from the strongest,
  // one microsecond short. The hugely negative spans would wrap to large positive distances in
  // 64-bit arithmetic and let the cue through.
  struct Row {
    const char* name;
    CueKind kind;
    std::int64_t span;
    std::vector<CuePoint> cues;
    Times want;
  } rows[] = {
      {"no cues", CueKind::beats, 6'000'000, {}, {}},
      {"beat exactly one gap from the start", CueKind::beats, 6'000'000, {{1'350'000, 1}}, {1'350'000}},
      {"beat one microsecond too early", CueKind::beats, 6'000'000, {{1'349'999, 1}}, {}},
      {"beat exactly one gap before the end", CueKind::beats, 6'000'000, {{4'650'000, 1}}, {4'650'000}},
      {"beat one microsecond too late", CueKind::beats, 6'000'000, {{4'650'001, 1}}, {}},
      {"beat too close to the last one taken", CueKind::beats, 6'000'000,
       {{1'400'000, 1}, {2'000'000, 1}, {2'800'000, 1}}, {1'400'000, 2'800'000}},
      {"beat exactly one gap after the last one taken", CueKind::beats, 6'000'000,
       {{1'400'000, 1}, {2'750'000, 1}}, {1'400'000, 2'750'000}},
      {"beats keep list order, strength ignored", CueKind::beats, 9'000'000,
       {{4'000'000, 0.1}, {1'500'000, 9}, {6'000'000, 0.1}}, {4'000'000, 6'000'000}},
      {"negative span keeps nothing", CueKind::beats, -1, {{1'350'000, 1}}, {}},
      {"accent exactly one gap from the start", CueKind::accents, 6'000'000, {{1'350'000, 1}}, {1'350'000}},
      {"accent one microsecond too early", CueKind::accents, 6'000'000, {{1'349'999, 1}}, {}},
      {"accent one microsecond too late", CueKind::accents, 6'000'000, {{4'650'001, 1}}, {}},
      {"equal accents: the earlier in the list wins", CueKind::accents, 6'000'000,
       {{3'000'000, 1}, {2'000'000, 1}}, {3'000'000}},
      {"a stronger later accent wins", CueKind::accents, 6'000'000, {{2'000'000, 0.5}, {3'000'000, 0.9}},
       {3'000'000}},
      {"accents come back ascending", CueKind::accents, 9'000'000, {{6'000'000, 0.9}, {2'000'000, 0.5}},
       {2'000'000, 6'000'000}},
      {"accent exactly one gap from a stronger one", CueKind::accents, 9'000'000,
       {{3'000'000, 0.9}, {4'350'000, 0.5}, {1'650'001, 0.4}}, {3'000'000, 4'350'000}},
      {"an accent outside does not block a weaker one", CueKind::accents, 6'000'000,
       {{500'000, 9}, {1'500'000, 1}}, {1'500'000}},
      {"positive zero is stronger than negative zero", CueKind::accents, 6'000'000,
       {{2'000'000, -0.0}, {3'000'000, 0.0}}, {3'000'000}},
      {"NaN is the strongest", CueKind::accents, 6'000'000, {{2'000'000, 1.0}, {3'000'000, kNaN}}, {3'000'000}},
      {"a beat against a hugely negative span does not wrap", CueKind::beats,
       std::numeric_limits<std::int64_t>::min(), {{2'000'000, 1}}, {}},
      {"an accent against a hugely negative span does not wrap", CueKind::accents,
       std::numeric_limits<std::int64_t>::min(), {{2'000'000, 1}}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(zo_bgm::thin_cues(r.cues, r.kind, r.span, gap), r.want);
  }
}

TEST(BriefBgmCues, UsableCuesGridAndStep) {
  // The row for 427148 has a span of three such gaps and a cue at two of them, so that cue just
  // fits while 400000 is too early. Going straight to 320361 would keep both cues, which is how
  // the row proves the step is not skipped. In the row for 300000 the cue is 305000 from both
  // ends, too close for 320361.
  struct Row {
    const char* name;
    std::int64_t in_us, out_us;
    CueKind kind;
    std::vector<CuePoint> cues;
    Times usable, grid;
    // The step is worked out from the grid, not from the cues alone. In the even row the steps are
    // 1400000, 2000000, 1500000 and 2100000; sorted, index 4 / 2 = 2 holds 2000000. A grid of only
    // 0 and the span, or 0 alone, has no step.
    std::optional<std::int64_t> step;
  } rows[] = {
      {"no cues", 0, 8'000'000, CueKind::beats, {}, {}, {0, 8'000'000}, std::nullopt},
      {"empty range", 5'000'000, 5'000'000, CueKind::beats, {}, {}, {0}, std::nullopt},
      {"first gap rejects, the next accepts", 0, 2'500'000, CueKind::beats, {{1'200'000, 1}}, {1'200'000},
       {0, 1'200'000, 2'500'000}, 1'300'000},
      {"the span counts from in_us", 10'000'000, 12'500'000, CueKind::beats, {{1'200'000, 1}}, {1'200'000},
       {0, 1'200'000, 2'500'000}, 1'300'000},
      {"no relaxing once the first gap keeps a cue", 0, 6'000'000, CueKind::beats,
       {{1'400'000, 1}, {2'000'000, 1}, {2'800'000, 1}}, {1'400'000, 2'800'000}, {0, 1'400'000, 2'800'000, 6'000'000},
       1'400'000},
      {"the gap 427,148 is tried before 320,361", 0, 1'281'444, CueKind::beats, {{400'000, 1}, {854'296, 1}},
       {854'296}, {0, 854'296, 1'281'444}, 854'296},
      {"the last try is 300,000", 0, 610'000, CueKind::accents, {{305'000, 1}}, {305'000}, {0, 305'000, 610'000},
       305'000},
      {"nothing even at 300,000", 0, 610'000, CueKind::beats, {{299'999, 1}}, {}, {0, 610'000}, std::nullopt},
      {"even count of steps takes the upper middle", 0, 7'000'000, CueKind::beats,
       {{1'400'000, 1}, {3'400'000, 1}, {4'900'000, 1}}, {1'400'000, 3'400'000, 4'900'000},
       {0, 1'400'000, 3'400'000, 4'900'000, 7'000'000}, 2'000'000},
      {"odd count of steps takes the middle", 0, 9'000'000, CueKind::accents, {{6'000'000, 1}, {1'500'000, 1}},
       {1'500'000, 6'000'000}, {0, 1'500'000, 6'000'000, 9'000'000}, 3'000'000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    BriefBgm bgm;
    bgm.in_us = r.in_us;
    bgm.out_us = r.out_us;
    bgm.cue_kind = r.kind;
    bgm.cues = r.cues;
    // All three results come from the same brief, so a wrong usable list normally shows in the
    // grid as well.
    EXPECT_EQ(zo_bgm::usable(bgm, zo_bgm::kCueSpacingUs), r.usable);
    EXPECT_EQ(zo_bgm::cue_grid(bgm), r.grid);
    EXPECT_EQ(zo_bgm::cue_step_us(bgm), r.step);
  }
}

TEST(BriefBgmCues, ValidateChecksTheRange) {
  // The range from 0 to 1 is the shortest that passes; an empty range, a reversed one and a
  // negative start are each refused.
  struct Row {
    std::int64_t in_us, out_us;
    bool ok;
  } rows[] = {{0, 1, true}, {5, 6, true}, {-1, 10, false}, {5, 5, false}, {6, 5, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.in_us << " " << r.out_us);
    BriefBgm bgm;
    bgm.in_us = r.in_us;
    bgm.out_us = r.out_us;
    auto got = zo_bgm::validate(bgm);
    if (r.ok) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), zo_contracts::ToolError("invalid_brief", "背景音乐的起止点无效"));
    }
  }
}

TEST(BeatAnalysisCues, CuesInTakesTheListAndDropsTheBounds) {
  BeatAnalysis a;
  // Cues exactly on 10000000 and 20000000 must vanish, while those one microsecond inside come
  // back as 1 and 9999999, counted from the start of the range.
  a.beats = {{10'000'000, 1}, {10'000'001, 0.5}, {15'000'000, 2}, {19'999'999, 3}, {20'000'000, 4}};
  a.accents = {{12'000'000, 0.25}, {10'000'000, 1}};
  EXPECT_EQ(zo_bgm::cues_in(a, CueKind::beats, 10'000'000, 20'000'000),
            (std::vector<CuePoint>{{1, 0.5}, {5'000'000, 2}, {9'999'999, 3}}));
  // The accent at 10000000 lies on the start and is dropped although it is the stronger one; only
  // its time matters here.
  EXPECT_EQ(zo_bgm::cues_in(a, CueKind::accents, 10'000'000, 20'000'000), (std::vector<CuePoint>{{2'000'000, 0.25}}));
  // A time too far from a start read from a file saturates instead of wrapping.
  BeatAnalysis far;
  // The cue lies one below the end, so it is inside the range, but counted from -2 it would be the
  // maximum plus 1.
  far.beats = {{std::numeric_limits<std::int64_t>::max() - 1, 1}};
  EXPECT_EQ(zo_bgm::cues_in(far, CueKind::beats, -2, std::numeric_limits<std::int64_t>::max()),
            (std::vector<CuePoint>{{std::numeric_limits<std::int64_t>::max(), 1}}));
}

}  // namespace
