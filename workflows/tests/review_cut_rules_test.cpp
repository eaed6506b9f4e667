/*
 * Checks the rules that read a timeline's clips with the scene facts of their catalog windows and
 * return review issues, and the lookup that picks the window a clip shows. A shared builder gives
 * each clip its own asset with one window; a test sets facts through the reference it gets back,
 * may then bend clips or catalog, and runs the rules. No media is opened, since times and facts
 * are written by hand. Kinds are compared as ordered lists, so the order in which the rules report
 * is part of what is tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zo_workflows/review/cut_rules.hpp"

namespace {

namespace cr = zo_contracts::creative;
namespace vis = zo_contracts::visual;
using zo_contracts::Clip;
using zo_workflows::review::clip_window;
using zo_workflows::review::cut_rules;

// Start and end are microseconds in the source video, the same scale as a clip's in and out
// points.
cr::CatalogWindow window(std::string id, std::int64_t start, std::int64_t end) {
  cr::CatalogWindow w;
  w.id = std::move(id);
  w.range = {start, end};
  return w;
}

// Leaves plan_ref unset; Cuts::add fills it in where a test looks at beat ids.
Clip clip(std::string id, std::string asset, std::int64_t in, std::int64_t out, std::int64_t start = 0) {
  Clip c;
  c.id = std::move(id);
  c.asset_id = std::move(asset);
  c.source_in_us = in;
  c.source_out_us = out;
  c.timeline_start_us = start;
  return c;
}

// Clips laid end to end, each on its own asset with one window of the given facts.
struct Cuts {
  // Clip and asset at the same index belong together until a test redirects a clip or removes an
  // asset.
  cr::PlanCatalog catalog;
  std::vector<Clip> clips;

  // Returns the scene facts of the new clip's window for the test to fill in. The reference points
  // into catalog.assets, which the next call grows, so set the facts of one clip before adding
  // another.
  vis::SceneFacts& add(std::int64_t length_us = 2'000'000) {
    const std::string n = std::to_string(clips.size() + 1);
    // Starts step by a fixed 2 s whatever the length, so k2 starts at 2'000'000 even after a first
    // clip of 0.5 s. Clips of the default length touch.
    const std::int64_t start = clips.empty() ? 0 : clips.back().timeline_start_us + 2'000'000;
    clips.push_back(clip("k" + n, "a" + n, 0, length_us, start));
    clips.back().plan_ref = zo_contracts::PlanRef{"run", "b" + n, "c" + n};
    cr::CatalogAsset a;
    a.asset_id = "a" + n;
    // Runs from 0 to 10 s, wide enough for the source ranges used in these tests.
    a.windows = {window("w" + n, 0, 10'000'000)};
    catalog.assets.push_back(a);
    return catalog.assets.back().windows.back().scene;
  }
  std::vector<cr::ReviewIssue> run() const { return cut_rules(clips, catalog); }
};

using K = cr::ReviewKind;
using Kinds = std::vector<K>;

// Keeps the order of the issues, so comparing the result also checks the order of the rules.
Kinds kinds(const std::vector<cr::ReviewIssue>& issues) {
  Kinds out;
  for (const auto& i : issues) out.push_back(i.kind);
  return out;
}

TEST(ClipWindow, PicksTheWindowOverlappingMost) {
  struct Row {
    const char* label;
    std::vector<cr::CatalogWindow> windows;
    std::int64_t in, out;
    const char* want;  // nullptr: no window
  };
  // A lone window is taken even without overlap, but among several one must overlap by more than
  // zero: 0 to 5 s merely touches a window starting at 5 s. In the fourth row, 2 to 6 s shares 1 s
  // with w1 and 3 s with w2. In the last, 2 to 4 s shares 1 s with each, and the later one wins.
  const Row rows[] = {
      {"no windows", {}, 0, 1'000'000, nullptr},
      {"one window outside the range", {window("w1", 5'000'000, 6'000'000)}, 0, 1'000'000, "w1"},
      {"two windows, no positive overlap",
       {window("w1", 5'000'000, 6'000'000), window("w2", 6'000'000, 7'000'000)}, 0, 5'000'000, nullptr},
      {"the larger overlap", {window("w1", 0, 3'000'000), window("w2", 3'000'000, 9'000'000)}, 2'000'000, 6'000'000, "w2"},
      {"a tie goes to the later window",
       {window("w1", 0, 3'000'000), window("w2", 3'000'000, 6'000'000)}, 2'000'000, 4'000'000, "w2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    cr::PlanCatalog catalog;
    catalog.assets.push_back({});
    catalog.assets.back().asset_id = "a";
    catalog.assets.back().windows = row.windows;
    const auto* w = clip_window(clip("k", "a", row.in, row.out), catalog);
    if (!row.want) {
      EXPECT_EQ(w, nullptr);
    } else {
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->id, row.want);
    }
  }
  // An asset id that the catalog does not hold gives a null pointer.
  EXPECT_EQ(clip_window(clip("k", "other", 0, 1), cr::PlanCatalog{}), nullptr);
}

TEST(CutRules, ShotTooShortAndSingleClip) {
  Cuts c;
  // One microsecond under the limit; the clip of exactly 800'000 below is accepted.
  auto& s = c.add(799'999);
  s.shot_function = vis::ShotFunction::insert;  // no opening rule with one clip
  auto issues = c.run();
  // An insert shot is a weak ending when two clips exist, as a later test shows, yet a lone clip
  // gets neither an opening nor an ending finding.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, cr::ReviewKind::shot_too_short);
  // The length is rounded to one decimal, so 799'999 µs reads as 0.8 s, the same as the limit
  // itself.
  EXPECT_EQ(issues[0].detail, "这个镜头只有 0.8 秒，太短，看不清");
  EXPECT_EQ(issues[0].clip_id, "k1");
  EXPECT_EQ(issues[0].beat_id, "b1");
  EXPECT_EQ(issues[0].at_us, 0);
  EXPECT_EQ(issues[0].severity, cr::ReviewSeverity::hint);

  Cuts exact;
  exact.add(800'000);
  EXPECT_TRUE(exact.run().empty());
  Cuts zero;
  // A clip of length zero is not reported as too short.
  zero.add(0);
  EXPECT_TRUE(zero.run().empty());
}

TEST(CutRules, JumpCutsAndSameTake) {
  struct Row {
    const char* label;
    std::int64_t second_in;  // the second piece of the same video starts here (first ends at 2 s)
    bool same_asset;
    vis::ShotSize first_size;
    vis::CameraAngle first_angle, second_angle;
    bool jump;
  };
  using S = vis::ShotSize;
  using A = vis::CameraAngle;
  // A jump needs the same known size, the same subject and angles that do not differ, where
  // unknown agrees with anything. Pieces of one video count as the same take when the gap is
  // small: the first ends at 2 s, so a start at 2.8 s leaves 0.8 s and is no jump, while 3.2 s
  // leaves 1.2 s and is one.
  const Row rows[] = {
      {"0.8 s apart in one video: the same take", 2'800'000, true, S::medium, A::unknown, A::unknown, false},
      {"1.2 s apart: a jump cut", 3'200'000, true, S::medium, A::unknown, A::unknown, true},
      {"different assets", 2'000'000, false, S::medium, A::eye_level, A::eye_level, true},
      {"unknown size never jumps", 5'000'000, false, S::unknown, A::unknown, A::unknown, false},
      {"one angle unknown matches", 5'000'000, false, S::medium, A::high, A::unknown, true},
      {"different angles", 5'000'000, false, S::medium, A::high, A::low, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Cuts c;
    auto& first = c.add();
    first.shot_size = row.first_size;
    first.subject = vis::Subject::person;
    first.camera_angle = row.first_angle;
    auto& second = c.add();
    second.shot_size = row.first_size;
    second.subject = vis::Subject::person;
    second.camera_angle = row.second_angle;
    // Turns the second clip into another piece of the first video. Its length stays 2 s and its
    // place on the timeline does not change.
    if (row.same_asset) {
      c.clips[1].asset_id = "a1";
      c.clips[1].source_in_us = row.second_in;
      c.clips[1].source_out_us = row.second_in + 2'000'000;
      // Removes the entry that second refers to, so second must not be used after this. Both clips
      // now read the one window of a1 and therefore agree in size, subject and angle.
      c.catalog.assets.pop_back();
    }
    const auto issues = c.run();
    EXPECT_EQ(kinds(issues), row.jump ? Kinds{K::cut_jump} : Kinds{});
    // The comparison above does not stop the test on failure, so the emptiness check keeps a
    // missed jump from indexing an empty list.
    if (row.jump && !issues.empty()) {
      EXPECT_EQ(issues[0].detail, "和前一个镜头景别（中景）、主体（人物）都一样，切过去像跳切");
      // A jump is reported on the incoming clip, at the time where that clip starts.
      EXPECT_EQ(issues[0].clip_id, "k2");
      EXPECT_EQ(issues[0].at_us, 2'000'000);
      EXPECT_EQ(issues[0].severity, cr::ReviewSeverity::warn);
    }
  }
}

TEST(CutRules, MotionOpeningEndingAndOrder) {
  Cuts c;
  auto& one = c.add(500'000);
  one.shot_function = vis::ShotFunction::closing;
  one.subject_motion.direction = vis::MotionDirection::left;
  auto& two = c.add();
  two.subject_motion.direction = vis::MotionDirection::right;
  auto& three = c.add();
  // A direction of none gives no flip after the move to the right, so only the cut into k2 is
  // reported.
  three.subject_motion.direction = vis::MotionDirection::none;
  three.shot_function = vis::ShotFunction::transition;
  const auto issues = c.run();
  // Not timeline order: the flip at k2 comes before the weak opening of k1, because findings on
  // the first and last clip follow those on clips and cuts.
  EXPECT_EQ(kinds(issues), (Kinds{K::shot_too_short, K::axis_flip, K::opening_weak, K::ending_weak}));
  // Stops the test here if the count is wrong, since the lines below index up to 3.
  ASSERT_EQ(issues.size(), 4u);
  EXPECT_EQ(issues[1].detail, "前一个镜头主体向左，这个镜头主体向右，运动方向在切点处反过来了");
  EXPECT_EQ(issues[1].clip_id, "k2");
  EXPECT_EQ(issues[2].detail, "开头第一个镜头是收束类镜头，不像开场（没有交代环境或主体）");
  EXPECT_EQ(issues[3].detail, "最后一个镜头是过渡类镜头，没有收束的感觉");
  EXPECT_EQ(issues[3].clip_id, "k3");

  struct Row {
    vis::ShotFunction last;
    bool weak;
  };
  for (const Row row : {Row{vis::ShotFunction::closing, false}, Row{vis::ShotFunction::main, false},
                        Row{vis::ShotFunction::insert, true}}) {
    SCOPED_TRACE(static_cast<int>(row.last));
    Cuts e;
    // The first clip keeps its default function, which raises no opening finding, so the list
    // shows the ending rule alone.
    e.add();
    e.add().shot_function = row.last;
    EXPECT_EQ(kinds(e.run()), row.weak ? Kinds{K::ending_weak} : Kinds{});
  }
}

TEST(CutRules, SubjectRuns) {
  struct Row {
    const char* label;
    std::vector<const char*> texts;  // nullptr: the clip has no window
    std::vector<std::string> want;   // details, in order
    std::vector<std::string> clips;
  };
  // A run needs three equal texts and is reported once, with its full length, on its third clip
  // and in the spelling of its first. In the third row the sea clips k1 and k2 are too few, k3
  // breaks the run, and k4 to k7 make four, reported at k6.
  const Row rows[] = {
      {"two equal texts are no run", {"Beach", "beach", "Hill"}, {}, {}},
      {"case and trailing space are ignored", {"Beach", "beach", "BEACH ", "Hill"}, {"连续 3 个镜头都是「Beach」"}, {"k3"}},
      {"a clip without a window ends the run", {"sea", "sea", nullptr, "sea", "sea", "sea", "sea"},
       {"连续 4 个镜头都是「sea」"}, {"k6"}},
      {"empty texts never run", {" ", " ", " "}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Cuts c;
    for (const char* t : row.texts) {
      c.add().subject_detail = t ? t : "";
      // Removing the window differs from leaving its text empty: the clip then has no scene facts
      // at all.
      if (!t) c.catalog.assets.back().windows.clear();
    }
    std::vector<std::string> details, clips;
    for (const auto& i : c.run()) {
      details.push_back(i.detail);
      clips.push_back(*i.clip_id);
    }
    EXPECT_EQ(details, row.want);
    EXPECT_EQ(clips, row.clips);
  }
}

}  // namespace
