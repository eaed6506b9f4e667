/*
 * Pins down the exact refusal texts and step arithmetic of the cut plan checks. The first two
 * suites run a script with a plan and a brief through `check_cut_plan` and compare the joined
 * problem list, so the wording and the order of findings both matter. The later tests call the
 * step rules directly: how many steps a shot needs at least, and how steps per beat become beat
 * durations. Most cases start from a plan that passes and change only what the case is about, so
 * an unexpected extra finding fails the comparison too.
 */
#include "zo_creative_tools/cut_plan_ext.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zo_test/plan_builders.hpp"

namespace zo_creative_tools {
namespace {

using namespace zo_test::plans;

const std::string kMissingPlan =
    "脚本缺少 cut_plan：先定下成片多长（duration_basis）、镜头节奏和长短范围（rhythm、shot_min_us、shot_max_us、reason），"
    "按卡点切时再为每一段写 steps；每段用几个镜头不在这里定";
// This text is expected whenever the brief has music, even if the music is not planned on cues.
const std::string kBgmBasis = "cut_plan.duration_basis 应为 bgm（用户选了背景音乐，成片长度就是所选区间）：这是用户定的，不由你选";
const std::string kTargetBasis = "cut_plan.duration_basis 应为 target（用户给了目标长度）：这是用户定的，不由你选";
// Expected when there is neither music nor a positive target. It covers both wrong choices in the
// table, `bgm` without music and `target` with a target of zero.
const std::string kFreeBasis =
    "用户没有选背景音乐，也没有给目标长度：cut_plan.duration_basis 只能是 range（给出范围）或 free";
const std::string kRangeTotals = "duration_basis 为 range 时需要写 total_min_us 和 total_max_us（正数，最大不小于最小）";
const std::string kStepBounds =
    "按卡点切时，cut_plan 要写 shot_min_steps 和 shot_max_steps（每个镜头最少、最多几步，正整数，最多不小于最少）";
const std::string kUsBounds = "cut_plan 的 shot_min_us 必须为正，shot_max_us 不能小于它";

// Both arguments arrive already joined with "、". An empty `listed` is valid and leaves nothing
// between the last colon and the bracket, which is what a cleared beat list produces.
std::string beat_list(const std::string& script_ids, const std::string& listed) {
  return fmt::format("cut_plan.beats 要按脚本的顺序为每一段各写一条（脚本的段：{}；现在写了：{}）", script_ids, listed);
}

// `diff` is the distance without a sign and `way` carries the direction: 10 of 12 steps gives "少"
// and 2, 14 of 12 gives "多" and 2. `n` is printed twice, as the available steps and as the sum to
// reach.
std::string sum_off(int sum, int n, const char* way, int diff, const std::string& entries) {
  return fmt::format("各段 steps 合计 {}，这首歌的区间共 {} 步，{}了 {} 步（现在各段：{}）：调整各段的 steps，让合计正好是 {}",
                     sum, n, way, diff, entries, n);
}

// A plan fitting a script of beats b1, b2 without music: free basis, shots 1–3 s, one entry per beat.
cr::CutPlan free_plan() {
  cr::CutPlan p;
  p.duration_basis = cr::DurationBasis::free;
  p.shot_min_us = 1'000'000;
  p.shot_max_us = 3'000'000;
  p.reason = "轻快";
  p.beats = {{"b1", std::nullopt, std::nullopt}, {"b2", std::nullopt, std::nullopt}};
  return p;
}

// The same cut on cues: bgm basis, 1–4 steps per shot, the given steps per beat.
cr::CutPlan cue_plan(std::uint32_t b1, std::uint32_t b2) {
  cr::CutPlan p = free_plan();
  p.duration_basis = cr::DurationBasis::bgm;
  p.shot_min_steps = 1;
  p.shot_max_steps = 4;
  p.beats = {{"b1", std::nullopt, b1}, {"b2", std::nullopt, b2}};
  return p;
}

// The edits receive the plan, the brief and the script, because one finding can depend on all
// three. Expected problems are listed without numbering or header; the shared formatter adds those
// when there are two or more.
TEST(CutPlanCheck, EveryProblemIsListedInOrder) {
  using Edit = std::function<void(cr::CutPlan&, cr::CreativeBrief&, cr::CreativeScript&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases = {
      {"plain", [](auto&, auto&, auto&) {}, {}},
      {"music wants bgm, then the missing range",
       [](auto& p, auto& b, auto&) {
         b.bgm = cue_bgm(12);
         // Switching cues off keeps the step rules out of this case. The wrong basis does not end
         // the check: the plan still says `range` without totals, so the second finding follows
         // the first.
         b.bgm->plan_on_cues = false;
         p.duration_basis = cr::DurationBasis::range;
       },
       {kBgmBasis, kRangeTotals}},
      {"a target wants target", [](auto&, auto& b, auto&) { b.target_duration_us = 30'000'000; }, {kTargetBasis}},
      {"a zero target accepts free", [](auto&, auto& b, auto&) { b.target_duration_us = 0; }, {}},
      {"a zero target refuses target",
       [](auto& p, auto& b, auto&) {
         // A target of zero counts as no target. That is why `free` passes in the case before and
         // `target` is refused here with the text for a user who chose nothing.
         b.target_duration_us = 0;
         p.duration_basis = cr::DurationBasis::target;
       },
       {kFreeBasis}},
      {"no choice refuses bgm", [](auto& p, auto&, auto&) { p.duration_basis = cr::DurationBasis::bgm; }, {kFreeBasis}},
      {"range totals upside down",
       [](auto& p, auto&, auto&) {
         p.duration_basis = cr::DurationBasis::range;
         p.total_min_us = 2;
         p.total_max_us = 1;
       },
       {kRangeTotals}},
      {"range sum at the upper end",
       [](auto& p, auto&, auto& s) {
         p.duration_basis = cr::DurationBasis::range;
         p.total_min_us = 30'000'000;
         p.total_max_us = 60'000'000;
         // The two beats add up to exactly 60,000,000, the upper total, and pass: the range
         // includes its end.
         s.beats[0].target_duration_us = 30'000'000;
         s.beats[1].target_duration_us = 30'000'000;
       },
       {}},
      {"range sum beyond",
       [](auto& p, auto&, auto& s) {
         p.duration_basis = cr::DurationBasis::range;
         p.total_min_us = 30'000'000;
         p.total_max_us = 60'000'000;
         s.beats[0].target_duration_us = 30'000'000;
         // One microsecond more gives 60,000,001, which is refused although the message rounds it
         // to 60.0 and so shows the same figure as the limit. The comparison must therefore use
         // microseconds and not the printed seconds.
         s.beats[1].target_duration_us = 30'000'001;
       },
       {"各段时长合计 60.0 秒，不在 cut_plan 给出的范围 30.0–60.0 秒内：请调整各段 target_duration_us，或改 "
        "total_min_us/total_max_us"}},
      {"blank reason", [](auto& p, auto&, auto&) { p.reason = " "; }, {"缺少 cut_plan.reason"}},
      {"longest below shortest", [](auto& p, auto&, auto&) { p.shot_max_us = 999'999; }, {kUsBounds}},
      {"empty beat list without cues", [](auto& p, auto&, auto&) { p.beats.clear(); }, {}},
      {"beat list out of order",
       [](auto& p, auto&, auto&) { std::swap(p.beats[0], p.beats[1]); }, {beat_list("b1、b2", "b2、b1")}},
      {"two beats too short",
       [](auto&, auto&, auto& s) {
         // The shortest shot is 1,250,000 µs, so 0.8 s, 1.2 s and 1.0 s are all below it and are
         // gathered into one problem, in script order. The limit prints as 1.2 because 1.25 is a
         // tie that rounds to the even digit, which makes b2 look equal to it. The plan is reached
         // through `s` here; it is the same object as the first parameter.
         s.beats[0].target_duration_us = 800'000;
         s.beats.push_back(beat("b3", 1'000'000));
         s.beats[1].target_duration_us = 1'200'000;
         s.cut_plan->shot_min_us = 1'250'000;
         s.cut_plan->beats.push_back({"b3", std::nullopt, std::nullopt});
       },
       {"这些段比 cut_plan 的最短镜头 1.2 秒还短，放不下一个镜头：b1（0.8 秒）、b2（1.2 秒）、b3（1.0 秒）。加长这些段（其他段相应"
        "缩短），或把 shot_min_us 改短"}},
      {"shortness not judged on bad bounds",
       [](auto& p, auto&, auto&) {
         // With both bounds at zero the maximum is not below the minimum, so it is the rule of a
         // positive minimum that fires. It is reported once, with no remark on beat lengths.
         p.shot_min_us = 0;
         p.shot_max_us = 0;
       },
       {kUsBounds}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Script, plan and brief are rebuilt for each case, so edits cannot leak into the next one.
    auto s = script(beats({{"b1", 5'000'000}, {"b2", 5'000'000}}));
    s.cut_plan = free_plan();
    cr::CreativeBrief brief;
    // The plan is passed by reference from inside the script, so an edit to it is what the check
    // below sees.
    c.edit(*s.cut_plan, brief, s);
    auto r = CreativeScriptExt::check_cut_plan(s, brief, true);
    if (c.problems.empty()) {
      // The streamed operand is evaluated only when the expectation fails, so `error()` is not
      // touched on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "invalid_script");
    EXPECT_EQ(r.error().message, problem_list_message(kCutPlanForm, c.problems));
  }
}

// The last argument decides whether a script may lack a plan: with false it passes, with true the
// missing plan is the whole message.
TEST(CutPlanCheck, MissingPlanRefusedOnlyWhenRequired) {
  auto s = script(beats({{"b1", 1}}));
  EXPECT_TRUE(CreativeScriptExt::check_cut_plan(s, {}, false).has_value());
  auto r = CreativeScriptExt::check_cut_plan(s, {}, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kMissingPlan);
}

TEST(CueSteps, StepProblemsJoinTheCutPlanList) {
  struct Case {
    const char* name;
    std::function<void(cr::CutPlan&)> edit;
    std::vector<std::string> problems;
  };
  // The baseline is 6 + 6 steps over 12. Some findings suppress others: when b2 has zero steps the
  // missing entry is reported but not the sum, although 6 is not 12. A cleared list is different,
  // since both the beat list and a sum of 0 are reported. Missing step bounds are reported alone.
  const std::vector<Case> cases = {
      {"steps adding up", [](auto&) {}, {}},
      {"too few", [](auto& p) { p.beats[0].steps = 5; p.beats[1].steps = 5; }, {sum_off(10, 12, "少", 2, "b1 5、b2 5")}},
      {"too many", [](auto& p) { p.beats[0].steps = 7; p.beats[1].steps = 7; }, {sum_off(14, 12, "多", 2, "b1 7、b2 7")}},
      {"zero counts as missing, no sum",
       [](auto& p) { p.beats[1].steps = 0; },
       {"按卡点切时每一段都要在 cut_plan.beats 里写 steps（这一段占几个卡点步长，正整数）：b2 没有写。这首歌的区间共 12 步，"
        "各段的 steps 加起来要等于 12"}},
      {"empty list on cues", [](auto& p) { p.beats.clear(); }, {beat_list("b1、b2", ""), sum_off(0, 12, "少", 12, "")}},
      {"bounds missing", [](auto& p) { p.shot_max_steps.reset(); }, {kStepBounds}},
      {"beat below the shortest shot",
       [](auto& p) {
         // 1 + 11 still makes 12, so the sum rule stays quiet and only the beat with fewer steps
         // than the two-step minimum is reported.
         p.shot_min_steps = 2;
         p.beats[0].steps = 1;
         p.beats[1].steps = 11;
       },
       {"b1：这一段只有 1 步，每个镜头至少 2 步，放不下一个镜头：给它至少 2 步（别的段相应少，合计不变）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = script(beats({{"b1", 9'000'000}, {"b2", 9'000'000}}));
    s.cut_plan = cue_plan(6, 6);
    c.edit(*s.cut_plan);
    cr::CreativeBrief brief;
    brief.bgm = cue_bgm(12);
    auto r = CreativeScriptExt::check_cut_plan(s, brief, true);
    if (c.problems.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, problem_list_message(kCutPlanForm, c.problems));
  }
}

TEST(CueSteps, ShortestShotInStepsFromMicrosecondsWithAMargin) {
  // A one-second range with one cue in the middle: two steps of 0.5 s. Without step bounds the
  // shortest shot is ⌈shot_min_us / step − 0.05⌉ steps.
  zo_contracts::bgm::BriefBgm bgm;
  bgm.out_us = 1'000'000;
  bgm.plan_on_cues = true;
  bgm.cues = {{500'000, 1.0}};
  auto too_short = [](int steps, int least) {
    return fmt::format("b1：这一段只有 {} 步，每个镜头至少 {} 步，放不下一个镜头：给它至少 {} 步（别的段相应少，合计不变）",
                       steps, least, least);
  };
  struct Case {
    std::int64_t shot_min_us;
    std::int64_t shot_max_us;
    std::uint32_t steps;
    std::vector<std::string> problems;
  };
  // With a step of 500,000 µs, 1,020,000 is 2.04 steps; less 0.05 that is 1.99, rounded up to 2.
  // 1,030,000 is 2.06, less 0.05 is 2.01, rounded up to 3, so a beat of two steps no longer fits.
  // In the last row the maximum lies below the minimum; the beat minimum is dropped, but the sum
  // is still judged.
  const std::vector<Case> cases = {
      {1'020'000, 3'000'000, 2, {}},
      {1'020'000, 3'000'000, 1, {sum_off(1, 2, "少", 1, "b1 1"), too_short(1, 2)}},
      {1'030'000, 3'000'000, 2, {too_short(2, 3)}},
      {1'020'000, 950'000, 1, {sum_off(1, 2, "少", 1, "b1 1")}},  // no shot fits: no minimum
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shot_min_us);
    cr::CutPlan plan = free_plan();
    plan.beats = {{"b1", std::nullopt, c.steps}};
    plan.shot_min_us = c.shot_min_us;
    plan.shot_max_us = c.shot_max_us;
    // The step rules are called without a script, so the plan's single entry is not compared with
    // any list of beats.
    EXPECT_EQ(CreativeScriptInner::cue_step_problems(plan, bgm), c.problems);
  }
  // The step rules do not apply to this music: even zero steps for both beats, which count as
  // missing on a 12-step grid, give no problem.
  zo_contracts::bgm::BriefBgm no_cues = cue_bgm(1);
  EXPECT_TRUE(CreativeScriptInner::cue_step_problems(cue_plan(0, 0), no_cues).empty());
}

TEST(CueSteps, StepDurationsTileTheGridOrChangeNothing) {
  // Grid 0, 1.2 s, 2.4 s, 3.7 s.
  zo_contracts::bgm::BriefBgm bgm;
  bgm.out_us = 3'700'000;
  bgm.plan_on_cues = true;
  bgm.cues = {{1'200'000, 1.0}, {2'400'000, 1.0}};
  struct Case {
    const char* name;
    std::vector<cr::BeatShots> entries;
    std::vector<std::pair<std::string, std::int64_t>> set;
  };
  // The three grid steps last 1.2, 1.2 and 1.3 s. Taking 2 then 1 gives 2.4 s and 1.3 s; taking 1
  // then 2 gives 1.2 s and 2.5 s, so durations are differences between grid points and not
  // multiples of an average. Entries are matched by position, and the result carries the script's
  // ids. The steps must add up to 3 and each must be positive: 3 + 0 has the right sum and still
  // changes nothing.
  const std::vector<Case> cases = {
      {"tiling", {{"b1", std::nullopt, 2}, {"b2", std::nullopt, 1}}, {{"b1", 2'400'000}, {"b2", 1'300'000}}},
      {"by position, not id", {{"x", std::nullopt, 1}, {"y", std::nullopt, 2}}, {{"b1", 1'200'000}, {"b2", 2'500'000}}},
      {"one short of the grid", {{"b1", std::nullopt, 1}, {"b2", std::nullopt, 1}}, {}},
      {"a zero step", {{"b1", std::nullopt, 3}, {"b2", std::nullopt, 0}}, {}},
      {"an entry without steps", {{"b1", std::nullopt, 3}, {"b2", std::nullopt, std::nullopt}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 7 and 8 are durations this grid cannot produce, so an untouched beat is easy to tell from a
    // rewritten one.
    auto s = script(beats({{"b1", 7}, {"b2", 8}}));
    s.cut_plan = cr::CutPlan{};
    s.cut_plan->beats = c.entries;
    EXPECT_EQ(CreativeScriptExt::apply_step_durations(s, bgm), c.set);
    // An empty result must also mean an unchanged script; a partial update would leave beats that
    // no longer fill the music.
    if (c.set.empty()) {
      EXPECT_EQ(s.beats[0].target_duration_us, 7);
      EXPECT_EQ(s.beats[1].target_duration_us, 8);
    } else {
      EXPECT_EQ(s.beats[0].target_duration_us, c.set[0].second);
      EXPECT_EQ(s.beats[1].target_duration_us, c.set[1].second);
    }
  }
  // A script without a plan is accepted and simply yields no durations.
  auto s = script(beats({{"b1", 7}}));
  EXPECT_TRUE(CreativeScriptExt::apply_step_durations(s, bgm).empty());
}

}  // namespace
}  // namespace zo_creative_tools
