// Fitting a plan's clips to the music: to the range's length, onto cues, onto a beat's grid.

#include <gtest/gtest.h>

#include <numeric>

#include "plan_fixtures.hpp"
#include "zo_editor/plan.hpp"

namespace zo_editor_test {
namespace {
using zo_contracts::Clip;
using zo_contracts::MediaAsset;
namespace plan = zo_editor::plan;

// Compares clips by the length they take on the timeline, so retimed clips and photos count with
// their shown time and not with their source range.
std::vector<std::int64_t> durations(const std::vector<Clip>& clips) {
  std::vector<std::int64_t> out;
  for (const Clip& c : clips) out.push_back(plan::clip_duration(c));
  return out;
}

// Video clips of assets "v0", "v1", … each `asset_us` long, with the given lengths from source 0.
struct Videos {
  std::vector<MediaAsset> assets;
  std::vector<Clip> clips;
  // The shared index ties a clip to its asset by id. The default of 20 s is longer than any length
  // the tables expect, so there the source never limits a result.
  Videos(std::vector<std::int64_t> lengths, std::int64_t asset_us = 20'000'000) {
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      std::string id = "v" + std::to_string(i);
      assets.push_back(video_asset(id, asset_us));
      clips.push_back(video_clip(id, 0, lengths[i]));
    }
  }
};

// A difference of up to 100 ms leaves the clips alone; 1 us more scales them, and the last clip
// takes the rounding remainder: 1,960,000 + 2,939,999 = 4,899,999. Clips are dropped when they
// would fall under 0.8 s: 5 s hold six of those, each 833,333 us with the last 2 us longer. A lone
// clip is kept at 0.8 s although the range is just 0.5 s.
TEST(FitToLength, StretchesShrinksAndDropsToTheRangeLength) {
  struct Row {
    const char* label;
    std::vector<std::int64_t> lengths;
    std::int64_t length_us;
    std::vector<std::int64_t> want;
  } rows[] = {
      {"within the tolerance", {2'000'000, 3'000'000}, 5'050'000, {2'000'000, 3'000'000}},
      {"at the tolerance", {2'000'000, 3'000'000}, 4'900'000, {2'000'000, 3'000'000}},
      {"just past the tolerance", {2'000'000, 3'000'000}, 4'899'999, {1'960'000, 2'939'999}},
      {"stretched in proportion", {1'000'000, 3'000'000}, 8'000'000, {2'000'000, 6'000'000}},
      {"ten clips into five seconds keep six",
       std::vector<std::int64_t>(10, 1'000'000),
       5'000'000,
       {833'333, 833'333, 833'333, 833'333, 833'333, 833'335}},
      {"a single clip is kept at the shortest length", {2'000'000}, 500'000, {800'000}},
      {"targets above the shortest shrink in proportion", {100'000, 3'000'000}, 2'000'000, {800'000, 1'200'000}},
      {"empty range", {2'000'000}, 0, {2'000'000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Videos v(row.lengths);
    // Works on the vector in place and may shorten it, so comparing the list of durations checks
    // the number of clips as well.
    plan::fit_to_length(v.clips, v.assets, row.length_us);
    EXPECT_EQ(durations(v.clips), row.want);
  }
}

TEST(FitToLength, PhotosTakeTheirTargetsAndShortSourcesPassTheRestOn) {
  // The video's source allows 2 s only: it keeps its length, the photo before it takes the rest.
  std::vector<MediaAsset> assets{photo_asset("p"), video_asset("v", 2'000'000)};
  std::vector<Clip> clips{photo_clip("p", 1'000'000), video_clip("v", 0, 1'000'000)};
  plan::fit_to_length(clips, assets, 4'000'000);
  // Scaling 2 s of clips to 4 s gives each a target of 2 s, which is just what the video's source
  // holds.
  EXPECT_EQ(durations(clips), (std::vector<std::int64_t>{2'000'000, 2'000'000}));
  // 1 s + 2 s of 4 s: the photo grows to 1.5 times its length at most, 0.5 s stay missing.
  clips = {photo_clip("p", 1'000'000), video_clip("v", 0, 1'000'000)};
  // The asset is replaced before the second run, so the video can no longer reach its 2 s target.
  assets[1] = video_asset("v", 1'000'000);
  plan::fit_to_length(clips, assets, 4'000'000);
  // The photo reaches 3 s, which is 1.5 times its 2 s target, and with the video's 1 s fills the 4
  // s range.
  EXPECT_EQ(durations(clips), (std::vector<std::int64_t>{3'000'000, 1'000'000}));
}

// Clips with a total length of zero give no proportion to scale by. Growth is still capped, so the
// two end at 2.4 s and leave part of the 3 s range uncovered.
TEST(FitToLength, ClipsOfNoLengthAimAtTheShortestLength) {
  std::vector<MediaAsset> assets{photo_asset("p"), photo_asset("q")};
  std::vector<Clip> clips{photo_clip("p", 0), photo_clip("q", 0)};
  plan::fit_to_length(clips, assets, 3'000'000);
  // 0.8 s each, then the backward pass grows both to 1.5 times that.
  EXPECT_EQ(durations(clips), (std::vector<std::int64_t>{1'200'000, 1'200'000}));
}

// Cuts are placed from left to right, and the last clip runs to the end of the range if it can. In
// the "nearest cue" row the cut at 2 s is 0.5 s from one cue and 0.4 s from the next, so it moves
// to 2.4 s and the last clip gets 1.6 s. In the last row the second clip starts at 2.1 s, would
// end at 4.1 s and is cut at 3.9 s. A clip that would start at the end is dropped.
TEST(SnapToCues, MovesCutsOntoTheNearestCue) {
  struct Row {
    const char* label;
    std::vector<std::int64_t> lengths;
    std::vector<std::int64_t> cues;
    std::int64_t length_us;
    std::vector<std::int64_t> want;
  } rows[] = {
      {"no cues: lengths kept, the last stretched by 1.5 s at most", {2'000'000, 2'000'000}, {}, 10'000'000,
       {2'000'000, 3'500'000}},
      {"the last stretched to the end", {2'000'000, 2'000'000}, {}, 5'000'000, {2'000'000, 3'000'000}},
      {"a clip past the end is cut there", {4'000'000, 4'000'000, 1'000'000}, {}, 6'000'000,
       {4'000'000, 2'000'000}},
      {"nearest cue", {2'000'000, 2'000'000}, {1'500'000, 2'400'000, 3'000'000}, 4'000'000,
       {2'400'000, 1'600'000}},
      {"equal distance: the earlier cue", {2'000'000, 2'000'000}, {1'500'000, 2'500'000}, 4'000'000,
       {1'500'000, 2'500'000}},
      {"cues behind the position are passed over", {2'000'000, 2'000'000, 2'000'000}, {2'100'000, 3'900'000},
       6'000'000, {2'100'000, 1'800'000, 2'100'000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Videos v(row.lengths);
    plan::snap_to_cues(v.clips, v.assets, row.cues, row.length_us, nullptr);
    EXPECT_EQ(durations(v.clips), row.want);
  }
}

TEST(SnapToCues, ACueTheSourceCannotReachIsSkipped) {
  // The first clip's source ends at 2.2 s: the nearest cue (2.5 s) is out of reach, 1.8 s is taken.
  std::vector<MediaAsset> assets{video_asset("a", 2'200'000), video_asset("b", 20'000'000)};
  std::vector<Clip> clips{video_clip("a", 0, 2'000'000), video_clip("b", 0, 2'000'000)};
  plan::snap_to_cues(clips, assets, {1'800'000, 2'500'000}, 4'000'000, nullptr);
  // The second clip starts at 1.8 s and takes the 2.2 s left up to the end at 4 s.
  EXPECT_EQ(durations(clips), (std::vector<std::int64_t>{1'800'000, 2'200'000}));
}

// A clip's length is the distance between two grid points, whatever length it had before. Steps
// {1, 2} put the first clip on 0 to 2 s and the second on 2 to 6 s; the grid is then used up and
// the third clip goes. With {2, 5} the second clip would run past the last point and stops there.
TEST(PlaceOnGrid, EachClipCoversItsSteps) {
  // Four points make three steps of 2 s each.
  const std::vector<std::int64_t> grid{0, 2'000'000, 4'000'000, 6'000'000};
  struct Row {
    const char* label;
    std::size_t clips;
    std::vector<std::uint32_t> steps;
    std::vector<std::int64_t> grid;
    std::vector<std::int64_t> want;
  } rows[] = {
      {"one and two steps, the third clip dropped", 3, {1, 2}, grid, {2'000'000, 4'000'000}},
      {"zero steps count as one", 3, {0, 0, 0}, grid, {2'000'000, 2'000'000, 2'000'000}},
      {"missing steps count as one", 3, {2}, grid, {4'000'000, 2'000'000}},
      {"steps past the grid end at its last point", 2, {2, 5}, grid, {4'000'000, 2'000'000}},
      {"fewer steps than the grid", 1, {1}, grid, {2'000'000}},
      {"a grid of one point changes nothing", 2, {1, 1}, {0}, {1'000'000, 1'000'000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The clips start at 1 s, a length the grid cannot produce, so an unchanged clip is easy to
    // tell from a placed one.
    Videos v(std::vector<std::int64_t>(row.clips, 1'000'000));
    plan::place_on_grid(v.clips, v.assets, row.grid, row.steps, nullptr);
    EXPECT_EQ(durations(v.clips), row.want);
  }
}

}  // namespace
}  // namespace zo_editor_test
