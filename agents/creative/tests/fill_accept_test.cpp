/*
 * Tests which fills submit_fill accepts, and what the loop holds afterwards. Most tests build a
 * Loop through the fixture, change one condition, submit a fill as JSON and compare the reply or
 * the exact refusal text. They also check the stored fills, because a refusal can concern some
 * beats of a submission while the others are kept. The last test calls the clash check directly.
 */
#include <gtest/gtest.h>

#include "run_fixture.hpp"

namespace zo_creative_agent::testing {
namespace {

using zo_contracts::analysis::IssueSeverity;
using zo_contracts::analysis::QualityIssue;

// Changes to the catalog, brief or issues are made before calling loop, so that the loop starts
// from them.
struct FillAccept : ::testing::Test {
  RunFixture f;

  // A loop holding `script` with every beat to fill and every catalog window looked at.
  Loop loop(const cr::CreativeScript& script = one_beat_script()) {
    // Starts in the most permissive state, with all beats open and all windows seen, so that a
    // refusal comes from the one condition a test changes.
    Loop l(f.input, f.context());
    l.script = script;
    for (const auto& b : script.beats) l.beats_to_fill.push_back(b.id);
    for (const auto& a : f.catalog.assets)
      for (const auto& w : a.windows) l.looked_at.emplace(a.asset_id, w.id);
    return l;
  }
};

// Built without the fixture's helper, which would have set a script.
TEST_F(FillAccept, NeedsAnAcceptedScript) {
  Loop l(f.input, f.context());
  auto r = submit_fill(l, value_of(one_beat_fill()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_fill");
  EXPECT_EQ(r.error().message, "请先调用 submit_script 提交脚本");
}

// With a single beat, one accepted fill leaves nothing open, so the reply says complete and
// completed_fill is set.
TEST_F(FillAccept, LastBeatCompletesThePlan) {
  Loop l = loop();
  auto r = submit_fill(l, value_of(one_beat_fill()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(compact(*r), R"({"accepted":true,"adjusted":[],"complete":true})");
  ASSERT_TRUE(l.completed_fill);
  EXPECT_EQ(*l.completed_fill, one_beat_fill().beats);
}

// A fill is refused while it uses windows that have not been opened, and this applies to
// alternatives as well as to the recommended candidate.
TEST_F(FillAccept, CandidatesFromWindowsNotLookedAtAreListedOnce) {
  Loop l = loop();
  // Only a1/w1 counts as seen. Of the three candidates added below, two share a1/w2 and must give
  // one entry in the message; the one on a9 must not be listed as a window to open.
  l.looked_at = {{"a1", "w1"}};
  cr::ScriptFill fill = one_beat_fill();
  fill.beats[0].candidates.push_back(tc::cand("c2", "a1", "w2", 10'000'000, 15'000'000));
  fill.beats[0].candidates.push_back(tc::cand("c3", "a1", "w2", 15'000'000, 19'000'000));
  fill.beats[0].candidates.push_back(tc::cand("c4", "a9", "w1", 0, 5'000'000));  // not in the catalog
  auto r = submit_fill(l, value_of(fill));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_fill");
  EXPECT_EQ(r.error().message,
            "这些候选（推荐项和备选都一样）所在的窗口你还没用 get_window 看过：a1/w2。请先 get_window "
            "看过它们（可以并行），依据观察选好区间，再重新提交涉及的段");
  // Nothing is stored, not even the part of the fill that used a window already seen.
  EXPECT_TRUE(l.fills.empty());
}

// The opposite aspect is refused only if the same slot offers something better, so that a catalog
// with nothing but portrait material can still be used.
TEST_F(FillAccept, RecommendationAgainstTheChosenAspectIsRefusedOnlyWithAnAlternative) {
  struct Row {
    const char* name;
    std::optional<cr::AspectChoice> other;  // orientation of a2, the alternative's asset
    bool refused;
  };
  const Row rows[] = {
      {"landscape alternative", cr::AspectChoice::landscape, true},
      {"alternative of unknown orientation", std::nullopt, true},
      {"only portrait material", cr::AspectChoice::portrait, false},
  };
  f.input.brief.aspect = cr::AspectChoice::landscape;
  // The recommended candidate is on a1, which is made portrait against a landscape brief. The rows
  // then vary only the asset of the alternative.
  f.catalog.assets[0].orientation = cr::AspectChoice::portrait;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before the loop is built for each row. An unknown orientation is enough for a2 to count
    // as the better choice.
    f.catalog.assets[1].orientation = row.other;
    Loop l = loop();
    cr::ScriptFill fill = one_beat_fill();
    fill.beats[0].candidates.push_back(tc::cand("c2", "a2", "w1", 0, 5'000'000));
    auto r = submit_fill(l, value_of(fill));
    if (!row.refused) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "b1 镜头位 0 的推荐项 c1 与用户选的画幅相反；备选 c2 画幅一致，请改推荐它（或另找画幅一致的素材）。"
              "只有实在没有画幅一致的素材时才用相反画幅的");
  }
}

// A hard issue rules out the rating good, but a candidate honestly rated weak may still overlap
// it.
TEST_F(FillAccept, OnlyHardIssuesRefuseAGoodFit) {
  struct Row {
    const char* name;
    IssueSeverity severity;
    cr::Fit fit;
    bool refused;
  };
  const Row rows[] = {
      {"hard under good", IssueSeverity::hard, cr::Fit::good, true},
      {"hard under weak", IssueSeverity::hard, cr::Fit::weak, false},
      {"soft under good", IssueSeverity::soft, cr::Fit::good, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QualityIssue issue;
    issue.kind = "underexposed";
    // Covers the first 2 s of a1, which the candidate overlaps; otherwise the severity would make
    // no difference.
    issue.range = {0, 2'000'000};
    issue.severity = row.severity;
    f.issues = {{"a1", issue}};
    Loop l = loop();
    cr::ScriptFill fill = one_beat_fill();
    fill.beats[0].candidates[0].fit = row.fit;
    auto r = submit_fill(l, value_of(fill));
    if (!row.refused) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "b1/c1 与画质问题“underexposed”重叠：换一个干净的区间，或把 fit 改为 weak 并说明");
  }
}

// A beat that is part of the script but not in beats_to_fill is refused, which protects the fill
// kept for it.
TEST_F(FillAccept, BeatKeptFromThePreviousPlanIsNotRefilled) {
  Loop l = loop();
  l.beats_to_fill.clear();
  auto r = submit_fill(l, value_of(one_beat_fill()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "b1 不需要重新填素材，已有素材会被保留");
}

// An accepted fill that leaves beats open names them, and reports which material and days have
// been used.
TEST_F(FillAccept, MissingBeatsAreNamedWithTheUsageReport) {
  // The two assets get different days, so using only a1 must put one day under used and the other
  // under not used yet.
  f.catalog.assets[0].at = "2026-10-28 09:00";
  f.catalog.assets[1].at = "2026-10-29 10:00";
  Loop l = loop(tc::script({tc::beat("b1"), tc::beat("b2")}));
  // Three slots on a1 of 2.0, 1.5 and 1.5 s. The report must join them into one asset with three
  // ranges in seconds and times_used 3, although they come from two windows.
  cr::ScriptFill fill{{tc::slot("b1", 0, {tc::cand("c1", "a1", "w1", 0, 2'000'000)}),
                       tc::slot("b1", 1, {tc::cand("c2", "a1", "w1", 3'000'000, 4'500'000)}),
                       tc::slot("b1", 2, {tc::cand("c3", "a1", "w2", 10'000'000, 11'500'000)})}};
  auto r = submit_fill(l, value_of(fill));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(compact(*r), R"({"accepted":true,"adjusted":[],"still_to_fill":["b2"],"used_so_far":{"assets":[)"
                         R"({"asset_id":"a1","ranges_s":[[0.0,2.0],[3.0,4.5],[10.0,11.5]],"times_used":3}],)"
                         R"("days_not_used_yet":["2026-10-29"],"days_used":["2026-10-28"]}})");
  EXPECT_FALSE(l.completed_fill);

  // Submitting b1 again replaces all of its earlier slots.
  ASSERT_TRUE(submit_fill(l, value_of(one_beat_fill())));
  // Three slots were stored before and one was sent now; equality shows that slots 1 and 2 are
  // gone too.
  EXPECT_EQ(l.fills, one_beat_fill().beats);
}

// Beats are judged one by one, so a failing beat does not cost the model the good ones in the same
// submission.
TEST_F(FillAccept, BeatFailingItsOwnChecksIsSentBackAndTheOthersKept) {
  cr::CreativeScript s = tc::script({tc::beat("b1"), tc::beat("b2")});
  s.cut_plan.emplace();
  s.cut_plan->shot_min_us = 1'000'000;
  s.cut_plan->shot_max_us = 6'000'000;
  Loop l = loop(s);
  // b1 gets 5 s of material and b2 only 1.5 s; the message must ask for b2 alone.
  cr::ScriptFill fill{{tc::slot("b1", 0, {tc::cand("c1", "a1", "w1", 0, 5'000'000)}),
                       tc::slot("b2", 0, {tc::cand("c1", "a2", "w1", 0, 1'500'000)})}};
  auto r = submit_fill(l, value_of(fill));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_fill");
  EXPECT_TRUE(r.error().message.ends_with("\n（需要重做：b2；同一次提交里的其他段已保留）")) << r.error().message;
  // b1 is stored although the call as a whole returned an error.
  EXPECT_EQ(l.fills, std::vector<cr::BeatFill>{fill.beats[0]});
}

// The fill that would complete the plan is also checked for shots shared between beats, and only
// the later beat is sent back.
TEST_F(FillAccept, LastBeatReusingAnotherBeatsShotIsSentBackAlone) {
  Loop l = loop(tc::script({tc::beat("b1"), tc::beat("b2"), tc::beat("b3")}));
  const auto b1 = tc::slot("b1", 0, {tc::cand("c1", "a1", "w1", 0, 5'000'000)});
  ASSERT_TRUE(submit_fill(l, value_of(cr::ScriptFill{{b1}})));
  const auto b2 = tc::slot("b2", 0, {tc::cand("c1", "a2", "w1", 0, 5'000'000)});
  // Runs from 1 to 6 s on a1/w1, where b1 already holds 0 to 5 s, so the two share 4 s. b2 uses a2
  // and stays clear of both.
  const auto b3 = tc::slot("b3", 0, {tc::cand("c1", "a1", "w1", 1'000'000, 6'000'000)});
  auto r = submit_fill(l, value_of(cr::ScriptFill{{b2, b3}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_fill");
  EXPECT_TRUE(r.error().message.ends_with("（需要重做：b3；同一次提交里的其他段已保留）")) << r.error().message;
  EXPECT_EQ(l.fills, (std::vector<cr::BeatFill>{b1, b2}));
  // All three beats had a fill for a moment, but dropping b3 means the plan must not count as
  // complete.
  EXPECT_FALSE(l.completed_fill);
}

// Two slots of the same beat can clash as well, and then the beat is dropped whole, not just its
// second slot.
TEST_F(FillAccept, ClashingShotsOfOneBeatSendTheBeatBack) {
  Loop l = loop();
  const auto b1 = cr::ScriptFill{{tc::slot("b1", 0, {tc::cand("c1", "a1", "w1", 0, 3'000'000)}),
                                  tc::slot("b1", 1, {tc::cand("c2", "a1", "w1", 1'000'000, 3'000'000)})}};
  // Stored directly, past the checks in submit_fill, so that only drop_clashing is tested. The
  // ranges 0 to 3 s and 1 to 3 s share 2 s.
  l.fills = b1.beats;
  EXPECT_EQ(l.drop_clashing(*l.script, {"b1"}), std::vector<std::string>{"b1"});
  EXPECT_TRUE(l.fills.empty());
}

}  // namespace
}  // namespace zo_creative_agent::testing
