/*
 * Exercises Planner::submit_script by editing a known-good script, passing it in as JSON and
 * comparing both the returned result and what the planner keeps afterwards. The fixture holds the
 * request, the options and the scripted search answers, while the planner holds the accepted
 * script, the beats still to fill, the fills and the search matches. A travel guide has to be
 * recorded as read before a submission can be accepted, so the tests get their planner from a
 * helper that adds it. Refusals are checked for exact wording and also for the state they must
 * leave untouched.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "planner_fixture.hpp"

namespace zo_creative_agent::testing {
namespace {

using second::Planner;

// Microseconds per second, the unit of the fields ending in _us.
constexpr std::int64_t kS = 1'000'000;

// Shared by two rows of the problem table, alone and as item 2 of a list, so it must match the
// planner's wording character for character.
const std::string kStoryGuideFirst = "请先调用 get_story_guide 读取 travel 的指南，再提交脚本";

// A free cut plan of 1–3 s shots with one entry per beat id.
cr::CutPlan free_plan(std::vector<std::string> ids) {
  cr::CutPlan p;
  p.shot_min_us = 1 * kS;
  p.shot_max_us = 3 * kS;
  p.reason = "轻快";
  // The two empty optionals leave the beat's own settings open; the on-cues test fills the last
  // one with a step count.
  for (auto& id : ids) p.beats.push_back({std::move(id), std::nullopt, std::nullopt});
  return p;
}

// Beats b1 (sourced from a1/w1), then `unsourced` beats without sources, each wanting "海边全景".
cr::CreativeScript script_with(int unsourced = 0) {
  std::vector<cr::ScriptBeat> beats{tc::beat("b1")};
  std::vector<std::string> ids{"b1"};
  for (int i = 0; i < unsourced; ++i) {
    auto b = tc::beat("b" + std::to_string(i + 2));
    // Without sources the beat has to be searched by its visual_needs, which is what makes
    // submit_script call the fixture's search.
    b.feasibility.clear();
    // The id is copied before the next line moves the beat away. The cut plan then lists the same
    // ids in the same order as the script.
    ids.push_back(b.id);
    beats.push_back(std::move(b));
  }
  auto s = tc::script(std::move(beats));
  s.cut_plan = free_plan(std::move(ids));
  return s;
}

// GoogleTest builds a new object for each test, so changes to f do not reach other tests. Inside a
// table loop they do carry over from row to row.
struct PlannerScript : ::testing::Test {
  PlannerFixture f;

  // A planner that has read the travel guide.
  Planner planner() {
    Planner p = f.planner();
    p.guides_read.push_back(StoryGuide{cr::StoryKind::travel, "指南", "guide-v1", json::Value::object()});
    return p;
  }
};

// Turns a result into one comparable string, "code message". An unexpected success becomes
// "accepted", so a failing comparison shows what happened. It also checks that the error carries
// no details.
std::string refusal(const zo_contracts::Result<second::Submitted>& r) {
  if (r) return "accepted";
  EXPECT_FALSE(r.error().details);
  return r.error().code + " " + r.error().message;
}

TEST_F(PlannerScript, AcceptsAScriptAndWidensTheTurnsForItsBeats) {
  f.options.skill->limits["turns_max"] = 30;
  f.answer("海边全景", {hit("a2", "w1"), hit("a1", "w2")});
  Planner p = planner();
  p.turns_used = 5;
  p.fills = one_beat_fill().beats;  // fills of an earlier acceptance are dropped
  auto r = p.submit_script(value_of(script_with(2)));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->complete);
  const json::Value& out = r->result;
  EXPECT_EQ(compact(out["beats_to_fill"]), R"(["b1","b2","b3"])");
  EXPECT_EQ(out["max_turns"], json::Value(17)) << "max(12, 5 + ceil(2.5 × 3) + 4), under the skill's 30";
  EXPECT_EQ(out["turns_used"], json::Value(5));
  EXPECT_EQ(compact(out["kept_from_previous"]) + compact(out["restored_unmentioned"]) +
                compact(out["durations_from_steps"]) + compact(out["style_restored"]),
            "[][][]false");
  EXPECT_TRUE(out["candidates"].is_array());
  EXPECT_TRUE(out["candidates_note"].is_string());
  EXPECT_EQ(p.accepted_to_fill, 3u);

  ASSERT_TRUE(p.script);
  // The unsourced beats take the matches' windows as their sources; one search serves both.
  for (const char* id : {"b2", "b3"}) {
    SCOPED_TRACE(id);
    // The digit of the id gives the index: for "b2", '2' - '1' is 1. The sources must keep the
    // order of the search hits.
    EXPECT_EQ(p.script->beats[id[1] - '1'].feasibility, (std::vector<cr::BeatSource>{{"a2", "w1"}, {"a1", "w2"}}));
    ASSERT_TRUE(p.beat_matches.contains(id));
    EXPECT_EQ(p.beat_matches.at(id).size(), 2u);
  }
  // b2 and b3 ask for the same text, so the second lookup must not reach the search again, and b1
  // has sources and needs none.
  EXPECT_EQ(f.searched, (std::vector<std::string>{"海边全景"}));
  EXPECT_EQ(p.beats_to_fill, (std::vector<std::string>{"b1", "b2", "b3"}));
  EXPECT_TRUE(p.fills.empty());
}

// All rows submit one beat, which asks for turn + ceil(2.5) + 4 turns. Row one wants 5 + 3 + 4 =
// 12 and is cut to the skill's 10. Row two wants 8 but is raised to the 30 of the options, still
// under 40. Row three gets 2 + 3 + 4 = 9, above its options value of 1.
TEST_F(PlannerScript, TheTurnWideningStaysWithinBothLimits) {
  struct Row {
    const char* name;
    std::uint64_t turns_max;
    std::uint32_t options_turns;
    std::uint64_t turn;
    std::uint64_t expected;
  };
  const Row rows[] = {
      {"skill limit caps", 10, 12, 5, 10},
      {"options floor", 40, 30, 1, 30},
      {"one beat: ceil(2.5) = 3", 40, 1, 2, 9},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    f.options.skill->limits["turns_max"] = row.turns_max;
    f.options.max_turns = row.options_turns;
    Planner p = planner();
    p.turns_used = row.turn;
    auto r = p.submit_script(value_of(script_with(0)));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->result["max_turns"], json::Value(row.expected));
  }
}

// The limit is read before anything is stored: a refused call leaves no script behind.
TEST_F(PlannerScript, AMissingTurnLimitRefusesWithoutStoringTheScript) {
  f.options.skill->limits.erase("turns_max");
  Planner p = planner();
  // State as an earlier acceptance would leave it, so the checks below can tell "left alone" from
  // "cleared".
  p.fills = one_beat_fill().beats;
  p.beats_to_fill = {"b0"};
  auto r = p.submit_script(value_of(script_with(0)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "skill_invalid");
  EXPECT_FALSE(p.script);
  EXPECT_FALSE(p.accepted_to_fill);
  EXPECT_EQ(p.fills, one_beat_fill().beats);
  EXPECT_EQ(p.beats_to_fill, (std::vector<std::string>{"b0"}));
}

TEST_F(PlannerScript, ProblemsAreCollectedAndReportedOnce) {
  using Edit = std::function<void(PlannerFixture&, Planner&, cr::CreativeScript&)>;
  // The edit runs after the planner has been built, and changes to the fixture's brief still take
  // effect. The styles row also assigns p.tools.styles itself.
  struct Row {
    const char* name;
    Edit edit;
    std::string expected;
  };
  const Row rows[] = {
      {"story guide not read: the one problem unnumbered",
       [](PlannerFixture&, Planner& p, cr::CreativeScript&) { p.guides_read.clear(); },
       "invalid_script " + kStoryGuideFirst},
      {"two problems numbered in step order",
       [](PlannerFixture& f, Planner& p, cr::CreativeScript& s) {
         p.guides_read.clear();
         // The single 5 s beat is far outside 10% of 60 s, which allows 54 to 66 s. Together with
         // the unread guide that makes two problems, and the duration one comes first.
         f.input.brief.target_duration_us = 60 * kS;
         s.cut_plan->duration_basis = cr::DurationBasis::target;
       },
       "invalid_script 脚本有 2 个问题，请一次改完再提交：\n1. 各段时长合计 5.0 秒，目标 60.0 秒，相差超过 10%（现在各段：b1 5.0 "
       "秒）。请调整各段的 target_duration_us，让合计落在 54.0 到 66.0 秒之间，再重新提交\n2. " +
           kStoryGuideFirst},
      {"style params differ without an adjustment",
       [](PlannerFixture& f, Planner& p, cr::CreativeScript& s) {
         f.styles = {calm_style()};
         p.tools.styles = f.styles;
         p.styles_listed = true;
         s.style = cr::ScriptStyle{"calm", "适合", tc::style_params(), std::nullopt};
         // The style file says 2,000,000, and the script gives no adjustment to explain the
         // change.
         s.style->params.shot_target_us = 2'500'000;
       },
       "invalid_script params 与风格文件不同：shot_target_us 你写了 2500000，风格文件里是 2000000。照抄风格文件的 params，"
       "或者保留改动并在 adjustment 里写明原因"},
      {"sources that are not in the catalog, all beats sourced",
       [](PlannerFixture&, Planner&, cr::CreativeScript& s) { s.beats[0].feasibility = {{"a9", "w1"}}; },
       "invalid_script b1 的素材依据不存在：a9/w1"},
      {"a beat without matches, and the whole-script check not run",
       [](PlannerFixture&, Planner&, cr::CreativeScript& s) {
         // b1 names a source that does not exist, but the expected text mentions only b2: a beat
         // without matches ends the call before the check of the whole script. The spaces around
         // the purpose are trimmed in the message.
         s = script_with(1);
         s.beats[0].feasibility = {{"a9", "w1"}};
         s.beats[1].purpose = " 收尾 ";
       },
       "invalid_script 这些段在素材里没有检索到相符的窗口：b2（收尾）。把它们的 visual_needs 改成素材里更可能有的具体画面（可参考概览里的"
       "事件、高光和读到的文字，每条一个画面），或合并、删掉这些段，再重新提交"},
      {"a failed search alone",
       [](PlannerFixture& f, Planner&, cr::CreativeScript& s) {
         s = script_with(1);
         // The search error is passed on under its own code and not wrapped as invalid_script.
         f.fail("海边全景", zo_contracts::ToolError("search_failed", "搜索服务出错"));
       },
       "search_failed 搜索服务出错"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fixture is shared by the rows, so whatever an earlier edit set is undone before the next
    // planner is built.
    f.answers.clear();
    f.input.brief.target_duration_us.reset();
    f.styles.clear();
    Planner p = planner();
    cr::CreativeScript s = script_with(0);
    row.edit(f, p, s);
    EXPECT_EQ(refusal(p.submit_script(value_of(s))), row.expected);
    EXPECT_FALSE(p.script);
  }
  Planner p = planner();
  // A JSON string cannot be read as a script. Only the start is compared, because the rest of the
  // message depends on the parser.
  EXPECT_TRUE(refusal(p.submit_script(json::Value("脚本"))).starts_with("invalid_script 脚本格式无效："));
}

TEST_F(PlannerScript, ASearchFailureIsKeptForTheTurn) {
  f.fail("海边全景", zo_contracts::ToolError("search_failed", "搜索服务出错"));
  Planner p = planner();
  ASSERT_FALSE(p.submit_script(value_of(script_with(1))));
  // The error is returned to the caller and also stored on the planner, where it can be read after
  // the call.
  ASSERT_TRUE(p.search_error);
  EXPECT_EQ(p.search_error->code, "search_failed");
}

// A refused call keeps what matching found, and nothing else.
TEST_F(PlannerScript, ARefusedScriptKeepsOnlyTheMatches) {
  f.answer("海边全景", {hit("a2", "w1")});
  Planner p = planner();
  cr::CreativeScript s = script_with(2);
  // b3 now asks for something without a scripted answer while b2 still finds its window, so one
  // call contains both a match and a miss.
  s.beats[2].visual_needs = {"雪山"};
  EXPECT_TRUE(refusal(p.submit_script(value_of(s))).find("b3（交代地点）") != std::string::npos);
  EXPECT_FALSE(p.script);
  EXPECT_TRUE(p.beats_to_fill.empty());
  ASSERT_TRUE(p.beat_matches.contains("b2"));
  EXPECT_FALSE(p.beat_matches.contains("b3"));
  EXPECT_TRUE(p.search_cache.contains("海边全景"));
}

TEST_F(PlannerScript, BeatsMatchedInAnEarlierCallAreCheckedForSupply) {
  Planner p = planner();
  // An earlier call matched b1 to a single 2 s window: too little for 5 s of 1–3 s shots.
  p.beat_matches["b1"] = {second::Matched{"a1", "w1", parse(R"({"length_s":2.0})")}};
  const std::string r = refusal(p.submit_script(value_of(script_with(0))));
  // b1 has sources in the script, yet the check still uses the matches stored for it earlier.
  EXPECT_TRUE(r.starts_with("invalid_script 素材里的窗口装不下这些段的时间")) << r;
  EXPECT_TRUE(f.searched.empty()) << "a beat with sources is not searched";
}

TEST_F(PlannerScript, OnCuesTheStepsGiveShotLengthsAndDurations) {
  f.input.brief.bgm = tc::cue_bgm(4);  // a 1.5 s cue step, four steps
  Planner p = planner();
  ASSERT_EQ(p.cue_step(), 1'500'000);
  cr::CreativeScript s = script_with(0);
  s.beats.push_back(tc::beat("b2"));
  s.tone = zo_contracts::bgm::AudioTone{"轻快", "local", {}, ""};
  s.cut_plan->duration_basis = cr::DurationBasis::bgm;
  // One step and three steps fill the four steps of the music: 1.5 s + 4.5 s = 6 s.
  s.cut_plan->beats = {{"b1", std::nullopt, 1}, {"b2", std::nullopt, 3}};
  json::Value args = value_of(s);
  // The arguments are edited as JSON so that fields can be missing or given in steps.
  auto& plan = *args.find("cut_plan");
  plan.set("shot_min_steps", json::Value(1));
  plan.set("shot_min_us", json::Value(300'000));  // replaced by the steps
  // With no shot_max_us present, the upper limit has to come from 2 × 1.5 s = 3 s.
  plan.set("shot_max_steps", json::Value(2));
  plan.erase("shot_max_us");
  for (auto& b : args.find("beats")->as_array()) b.erase("target_duration_us");  // they come from the steps

  auto r = p.submit_script(args);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(compact(r->result["durations_from_steps"]),
            R"(["b1 的秒数按它的 steps 换算为 1.5 秒","b2 的秒数按它的 steps 换算为 4.5 秒"])");
  ASSERT_TRUE(p.script && p.script->cut_plan);
  EXPECT_EQ(p.script->cut_plan->shot_min_us, 1'500'000);
  EXPECT_EQ(p.script->cut_plan->shot_max_us, 3'000'000);
  EXPECT_EQ(p.script->cut_plan->step_us, 1'500'000);
  EXPECT_EQ(p.script->beats[1].target_duration_us, 4'500'000);
}

TEST_F(PlannerScript, KeptFillsCoveringEveryBeatCompleteThePlan) {
  const cr::CreativeScript s = script_with(0);
  // Two slots of 2.5 s each cover the 5 s of b1, so nothing is left to fill.
  const std::vector<cr::BeatFill> fill{tc::slot("b1", 0, {tc::cand("c1", "a1", "w1", 0, 2'500'000)}),
                                       tc::slot("b1", 1, {tc::cand("c2", "a2", "w1", 0, 2'500'000)})};
  f.input.previous_plan = PreviousPlan{s, fill};
  f.options.skill->limits.erase("turns_max");  // not needed when nothing is left to fill
  Planner p = planner();
  auto r = p.submit_script(value_of(s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(compact(r->result["beats_to_fill"]), "[]");
  // One entry per kept slot, not per beat, hence b1 twice.
  EXPECT_EQ(compact(r->result["kept_from_previous"]), R"(["b1","b1"])");
  for (const char* key : {"turns_used", "max_turns", "candidates", "candidates_note"})
    EXPECT_EQ(r->result.find(key), nullptr) << key;
  ASSERT_TRUE(r->complete);
  EXPECT_EQ(*r->complete, fill);
  // No count is set because no filling phase follows, which is also why the turn and candidate
  // keys are absent above.
  EXPECT_FALSE(p.accepted_to_fill);
  EXPECT_EQ(p.kept_fills, fill);
}

}  // namespace
}  // namespace zo_creative_agent::testing
