/*
 * Drives Planner::submit_fill, which takes the agent's choice of footage for script beats as JSON
 * and stores it, corrects it or sends it back. The fixture supplies catalog, quality issues and
 * search answers, and each test gets a planner from it, sometimes sets beats_to_fill, kept_fills
 * or beat_matches by hand, then submits. A beat that fails its own checks is sent back while the
 * good beats of the same call stay in fills. When no beat is left, the result carries the complete
 * plan; otherwise it offers candidates for the next beats. Refusals are instructions for the
 * agent, so their text is compared closely.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "planner_fixture.hpp"
#include "zo_creative_agent/fill_tidy.hpp"
#include "zo_creative_agent/second/fill.hpp"
#include "zo_creative_agent/second/planner.hpp"
#include "zo_creative_tools/beat_fill.hpp"
#include "zo_speed/speed.hpp"

namespace zo_creative_agent::testing {
namespace {

using second::Planner;
using second::Submitted;
using zo_contracts::analysis::IssueSeverity;
using zo_contracts::analysis::QualityIssue;

constexpr std::int64_t kS = 1'000'000;

// The planner is built from f and keeps depending on it: quality issues and search failures set on
// f after planner() still take effect in submit_fill. Catalog changes are made before planner()
// throughout these tests.
struct SubmitFill : ::testing::Test {
  PlannerFixture f;

  // A planner holding `script` with every beat to fill.
  std::unique_ptr<Planner> planner(std::optional<cr::CreativeScript> script = one_beat_script()) {
    auto p = std::make_unique<Planner>(f.input, f.context(), f.options);
    p->script = script;
    if (script)
      for (const auto& b : script->beats) p->beats_to_fill.push_back(b.id);
    return p;
  }
};

// An accepted call turns into text as well, so one comparison serves both outcomes and a wrong
// acceptance shows its result in the failure message.
std::string refusal_of(const zo_contracts::Result<Submitted>& r) {
  if (r) return "accepted " + compact(r->result);
  EXPECT_FALSE(r.error().details);
  return r.error().code + " " + r.error().message;
}

// The stored fills as "beat/slot:recommended".
std::vector<std::string> stored_beats(const Planner& p) {
  // Follows the order of storage, so comparisons check the order of fills as well. A slot without
  // a recommendation ends in a bare colon.
  std::vector<std::string> ids;
  for (const auto& fill : p.fills)
    ids.push_back(fmt::format("{}/{}:{}", fill.beat_id, fill.slot, fill.recommended.value_or("")));
  return ids;
}

// Takes its own copy, leaving the caller's candidate with its fit unchanged.
cr::BeatCandidate weak(cr::BeatCandidate c) {
  c.fit = cr::Fit::weak;
  return c;
}

// A photo has no stretch of source time, so the source range is empty, 0 to 0, and the time on
// screen goes into image_duration_us.
cr::BeatCandidate shown_for(std::string id, std::string photo_id) {
  cr::BeatCandidate c = tc::cand(std::move(id), std::move(photo_id), "w1", 0, 0);
  c.image_duration_us = 3 * kS;
  return c;
}

// The fill of b1: one slot recommending a1/w1 [0, 4 s).
cr::ScriptFill b1_fill() { return cr::ScriptFill{{tc::slot("b1", 0, {tc::cand("c1", "a1", "w1", 0, 4 * kS)})}}; }

// Closing note of a refusal that names the beats to redo; the braces are filled through
// fmt::format. Its leading line break matters to the validation test further down.
constexpr const char* kRedo = "\n（需要重做：{}；同一次提交里的其他段已保留）";

TEST_F(SubmitFill, RefusesBeforeStoringAnything) {
  struct Row {
    const char* name;
    std::function<void(Planner&)> setup;
    json::Value arguments;
    std::string expected;
  };
  // These refusals concern the call as a whole and carry no note about beats to redo. In the last
  // row the hard issue covers 0–1 s and the candidate 0–4 s, so a partial overlap is enough.
  const Row rows[] = {
      {"no script yet", [](Planner& p) { p.script.reset(); }, value_of(b1_fill()),
       "invalid_fill 请先调用 submit_script 提交脚本"},
      {"no beat", [](Planner&) {}, parse(R"({"beats":[]})"), "invalid_fill 至少提交一段"},
      {"beat kept from the previous plan", [](Planner& p) { p.beats_to_fill.clear(); }, value_of(b1_fill()),
       "invalid_fill b1 不需要重新填素材，已有素材会被保留"},
      {"good candidate over a hard quality issue",
       [this](Planner&) { f.issues = {{"a1", QualityIssue{"blur", {0, kS}, std::nullopt, 0, IssueSeverity::hard}}}; },
       value_of(b1_fill()),
       "invalid_fill b1/c1 与画质问题“blur”重叠：换一个干净的区间，或把 fit 改为 weak 并说明"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so an issue left by an earlier row would otherwise spill over.
    // This has to come before setup, which may add a new one.
    f.issues.clear();
    auto p = planner();
    row.setup(*p);
    EXPECT_EQ(refusal_of(p->submit_fill(row.arguments)), row.expected);
    EXPECT_TRUE(p->fills.empty());
    // Nothing was stored, so the refusal has to count.
    EXPECT_FALSE(p->refusal_not_counted);
  }

  auto p = planner();
  auto r = p->submit_fill(parse(R"({"beats":3})"));
  ASSERT_FALSE(r);
  // The rest of the message is left open; just the opening, which marks the arguments as
  // malformed, is fixed.
  EXPECT_TRUE(r.error().message.starts_with("素材格式无效：")) << r.error().message;
}

TEST_F(SubmitFill, OnlyHardIssuesUnderGoodCandidatesRefuse) {
  struct Row {
    IssueSeverity severity;
    cr::Fit fit;
    bool refused;
  };
  // A refusal takes both a hard issue and a good fit. Marking the candidate weak admits the defect
  // and lets it pass, and a soft issue does not block a good fit.
  const Row rows[] = {{IssueSeverity::hard, cr::Fit::good, true},
                      {IssueSeverity::hard, cr::Fit::weak, false},
                      {IssueSeverity::soft, cr::Fit::good, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << (row.severity == IssueSeverity::hard ? "hard" : "soft") << " issue, "
                                    << (row.fit == cr::Fit::good ? "good" : "weak") << " fit");
    f.issues = {{"a1", QualityIssue{"shake", {0, kS}, std::nullopt, 0, row.severity}}};
    cr::ScriptFill fill = b1_fill();
    fill.beats[0].candidates[0].fit = row.fit;
    auto p = planner();
    auto r = p->submit_fill(value_of(fill));
    EXPECT_EQ(!r, row.refused) << refusal_of(r);
  }
}

TEST_F(SubmitFill, LastBeatCompletesThePlan) {
  auto p = planner();
  auto r = p->submit_fill(value_of(b1_fill()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(compact(r->result), R"({"accepted":true,"adjusted":[],"complete":true})");
  ASSERT_TRUE(r->complete);
  // A valid fill passes through the tidying unchanged, and the finished slots are handed back in
  // full.
  EXPECT_EQ(*r->complete, b1_fill().beats);
}

TEST_F(SubmitFill, UnfinishedPlanReportsUseAndOffersTheNextBeats) {
  // Different capture days let the report separate days already used from days still free: a1
  // falls on the first, a2 on the second.
  f.catalog.assets[0].at = "2024-05-01 10:00";
  f.catalog.assets[1].at = "2024-05-02 09:30";
  // Canned search answer that gives b2 its single match once b1 is stored.
  f.answer("海边全景", {hit("a2", "w1")});
  const cr::CreativeScript script = tc::script({tc::beat("b1"), tc::beat("b2")});
  auto p = planner(script);
  // Footage kept from before counts as used too. It is listed ahead of the new fill, hence the
  // ranges 4–6 s and then 0–4 s, with two uses of a1.
  p->kept_fills = {tc::slot("b0", 0, {tc::cand("c1", "a1", "w2", 4 * kS, 6 * kS)})};
  auto r = p->submit_fill(value_of(b1_fill()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(compact(r->result["still_to_fill"]), R"(["b2"])");
  EXPECT_EQ(compact(r->result["used_so_far"]),
            R"({"assets":[{"asset_id":"a1","ranges_s":[[4.0,6.0],[0.0,4.0]],"times_used":2}],)"
            R"("days_not_used_yet":["2024-05-02"],"days_used":["2024-05-01"]})");
  // The expected list is built from the planner's matches after the call, so it includes what the
  // search for b2 has just added.
  EXPECT_EQ(r->result["candidates"], second::candidate_list(script, p->beat_matches, {"b2"}));
  EXPECT_EQ(p->beat_matches.at("b2").size(), 1u);
  EXPECT_TRUE(p->offered_beats.contains("b2"));
  EXPECT_EQ(compact(r->result["accepted"]), "true");
  EXPECT_EQ(compact(r->result["adjusted"]), "[]");

  // A failing search fails the call; the beat it stored stays.
  auto q = planner(script);
  // Replaces the canned answer with an error. The fill is stored before the search for the next
  // beat runs, so the agent need not submit b1 again after this failure.
  f.fail("海边全景", zo_contracts::ToolError("search_failed", "搜索出错"));
  auto failed = q->submit_fill(value_of(b1_fill()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "search_failed");
  EXPECT_EQ(stored_beats(*q), std::vector<std::string>{"b1/0:c1"});
}

TEST_F(SubmitFill, SlotKeepsTheRecommendedAndTheFirstAgentCandidates) {
  cr::BeatFill slot = tc::slot("b1", 0,
                               {tc::cand("c1", "a1", "w1", 0, 2 * kS), tc::cand("c2", "a1", "w1", 2 * kS, 4 * kS),
                                tc::cand("c3", "a1", "w2", 4 * kS, 7 * kS), tc::cand("c4", "a1", "w2", 7 * kS, 10 * kS),
                                tc::cand("c5", "a2", "w1", 0, 5 * kS)});
  // The recommendation sits fourth of five, where keeping the first three alone would lose it. It
  // takes one of the three places, c1 and c2 fill the others, and the original order stays.
  slot.recommended = "c4";
  auto p = planner();
  auto r = p->submit_fill(value_of(cr::ScriptFill{{slot}}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(compact(r->result["adjusted"]), R"(["b1 镜头位 0 的候选超过 3 个，已保留推荐项和前面的备选"])");
  ASSERT_TRUE(r->complete);
  std::vector<std::string> kept;
  for (const auto& c : r->complete->at(0).candidates) kept.push_back(c.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"c1", "c2", "c4"}));
}

TEST_F(SubmitFill, SpeedNeedsSlowMotionTurnedOnAndFootageThatAllowsIt) {
  // Gives a1 a frame rate high enough for half speed. The rows with a2 and a9 expect the text for
  // an unknown rate.
  f.catalog.assets[0].fps = 60.0;
  const zo_contracts::SpeedConfig on;
  auto with_speed = [](cr::BeatCandidate c) {
    c.speed = 0.5;
    return c;
  };
  // Takes the refusal text from the speed check itself, so the expected strings follow its
  // wording. It is meant for inputs that the check refuses, as the result is dereferenced
  // directly.
  auto slow = [&](bool photo, std::optional<double> fps) { return *zo_speed::check_slow(photo, fps, on, 0.5); };
  struct Row {
    const char* name;
    std::optional<zo_contracts::SpeedConfig> settings;
    std::vector<cr::BeatCandidate> candidates;
    std::string expected;  // "" when accepted
  };
  // With slow motion off, a speed value alone is refused, whatever the footage. In the last row
  // all three candidates are reported, one per line, so the agent can mend them in one go.
  const Row rows[] = {
      {"slow motion off", std::nullopt, {with_speed(tc::cand("c1", "a1", "w1", 0, 2 * kS))},
       "镜头位 0 的候选 c1 写了 speed，但这个方案没有开启镜头变速：去掉 speed"},
      {"fast footage", on, {with_speed(tc::cand("c1", "a1", "w1", 0, 2 * kS))}, ""},
      {"no speed at all", std::nullopt, {tc::cand("c1", "a1", "w1", 0, 2 * kS)}, ""},
      {"a photo and footage of unknown frame rate",
       on,
       {with_speed(shown_for("c1", "p1")), with_speed(tc::cand("c2", "a2", "w1", 0, 2 * kS)),
        with_speed(tc::cand("c3", "a9", "w1", 0, 2 * kS))},
       "镜头位 0 的候选 c1：" + slow(true, std::nullopt) + "\n镜头位 0 的候选 c2：" + slow(false, std::nullopt) +
           "\n镜头位 0 的候选 c3：" + slow(false, std::nullopt)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<cr::BeatFill> fills{tc::slot("b1", 0, row.candidates)};
    EXPECT_EQ(tc::refusal_text(second::check_fill_speed(fills, f.catalog, row.settings), "invalid_fill"),
              row.expected);
  }

  // Through the tool: the beat is sent back for rework.
  cr::ScriptFill fill = b1_fill();
  // The default fixture options leave slow motion off, so this single field turns a valid fill
  // into a refused one.
  fill.beats[0].candidates[0].speed = 0.5;
  auto p = planner();
  EXPECT_EQ(refusal_of(p->submit_fill(value_of(fill))),
            "invalid_fill 镜头位 0 的候选 c1 写了 speed，但这个方案没有开启镜头变速：去掉 speed" +
                fmt::format(kRedo, "b1"));
  EXPECT_TRUE(p->fills.empty());
}

TEST_F(SubmitFill, ReusedFootageMovesToAFreeAlternativeOrSendsTheBeatBack) {
  const cr::CreativeScript script = tc::script({tc::beat("b1"), tc::beat("b2")});
  const cr::BeatCandidate first = tc::cand("c1", "a1", "w1", 0, 3 * kS);
  // Shares 1–3 s of a1/w1 with the first candidate, so the two cannot both be recommended.
  const cr::BeatCandidate reuse = tc::cand("c2", "a1", "w1", 1 * kS, 4 * kS);
  const cr::BeatFill b2 = tc::slot("b2", 0, {tc::cand("c1", "a2", "w1", 0, 5 * kS)});
  struct Row {
    const char* name;
    std::vector<cr::BeatFill> submitted;
    std::string expected;
    std::vector<std::string> stored;
  };
  // A clash is first settled by switching to a free alternative, and a good one wins over a weak
  // one listed earlier. Without one, the later use in script and slot order is blamed, even if it
  // was submitted first: slot 1 gives way to slot 0, and b2 to b1. A beat is sent back whole, so
  // none of b1's slots is stored in the third row. A photo clashes by being the same photo,
  // although its 0–0 range overlaps nothing.
  const Row rows[] = {
      {"good alternative preferred to an earlier weak one",
       {tc::slot("b1", 0, {first}),
        tc::slot("b1", 1, {reuse, weak(tc::cand("c3", "a1", "w2", 4 * kS, 6 * kS)),
                           tc::cand("c4", "a1", "w2", 6 * kS, 8 * kS)}),
        b2},
       R"(accepted {"accepted":true,"adjusted":["b1 镜头位 1 的推荐 c2 与 b1 镜头位 0 用了同一段素材，已换成备选 c4"],"complete":true})",
       {"b1/0:c1", "b1/1:c4", "b2/0:c1"}},
      {"only a weak alternative",
       {tc::slot("b1", 0, {first}), tc::slot("b1", 1, {reuse, weak(tc::cand("c3", "a1", "w2", 4 * kS, 6 * kS))}),
        b2},
       R"(accepted {"accepted":true,"adjusted":["b1 镜头位 1 的推荐 c2 与 b1 镜头位 0 用了同一段素材，已换成备选 c3"],"complete":true})",
       {"b1/0:c1", "b1/1:c3", "b2/0:c1"}},
      {"no alternative",
       {tc::slot("b1", 1, {reuse}), tc::slot("b1", 0, {first}), b2},
       "invalid_fill b1 镜头位 1 与 b1 镜头位 0 的推荐项使用了同一段素材（a1 的 1.0–4.0 秒），请为 b1 镜头位 1 "
       "换一个不重叠的候选或区间，b1 镜头位 0 已通过、不用改" +
           fmt::format(kRedo, "b1"),
       {"b2/0:c1"}},
      {"one photo in two beats",
       {tc::slot("b2", 0, {shown_for("c1", "p1")}), tc::slot("b1", 0, {shown_for("c1", "p1")})},
       "invalid_fill b2 镜头位 0 与 b1 镜头位 0 的推荐项使用了同一段素材（p1 的 0.0–0.0 秒），请为 b2 镜头位 0 "
       "换一个不重叠的候选或区间，b1 镜头位 0 已通过、不用改" +
           fmt::format(kRedo, "b2"),
       {"b1/0:c1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = planner(script);
    auto r = p->submit_fill(value_of(cr::ScriptFill{row.submitted}));
    EXPECT_EQ(refusal_of(r), row.expected);
    EXPECT_EQ(stored_beats(*p), row.stored);
  }
}

TEST_F(SubmitFill, RefusedCallCountsOnlyWhenItFilledNoNewBeat) {
  const cr::CreativeScript script = tc::script({tc::beat("b1"), tc::beat("b2"), tc::beat("b3")});
  cr::BeatCandidate fast = tc::cand("c1", "a2", "w1", 0, 5 * kS);
  fast.speed = 2.0;  // refused: slow motion is off
  // One good beat and one bad beat in the same call: b1 gets stored while b2 is refused.
  const std::vector<cr::BeatFill> submitted{tc::slot("b1", 0, {tc::cand("c1", "a1", "w2", 4 * kS, 9 * kS)}),
                                            tc::slot("b2", 0, {fast})};
  struct Row {
    const char* name;
    std::vector<cr::BeatFill> before;
    bool not_counted;
  };
  // A refused call that still fills a beat for the first time is progress and is not counted.
  // Filling b1 again is not progress, so that refusal counts.
  const Row rows[] = {
      {"b1 filled for the first time", {}, true},
      {"b1 only refilled",
       {tc::slot("b1", 0, {tc::cand("c1", "a1", "w1", 0, 2 * kS)}),
        tc::slot("b1", 1, {tc::cand("c2", "a1", "w1", 2 * kS, 4 * kS)})},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = planner(script);
    p->fills = row.before;
    auto r = p->submit_fill(value_of(cr::ScriptFill{submitted}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.ends_with(fmt::format(kRedo, "b2"))) << r.error().message;
    EXPECT_EQ(p->refusal_not_counted, row.not_counted);
    // The resubmitted beat replaces all its earlier slots.
    EXPECT_EQ(stored_beats(*p), std::vector<std::string>{"b1/0:c1"});
    // Old and new candidates are both called c1; the start time of 4 s instead of 0 proves that
    // the new one replaced the old.
    EXPECT_EQ(p->fills[0].candidates[0].source_in_us, 4 * kS);
  }
}

TEST_F(SubmitFill, LengthRefusalHintsAtClippedRangesAndLongWindows) {
  // a3's windows are 2 s each with a gap between, so ranges of 4 s are clipped to them.
  f.catalog.assets.push_back(tc::asset("a3", {tc::win("w1", 0, 2 * kS), tc::win("w2", 5 * kS, 7 * kS)}));
  cr::CreativeScript script = tc::script({tc::beat("b1", 8 * kS)});
  cr::CutPlan plan;
  plan.shot_min_us = 1 * kS;
  plan.shot_max_us = 3 * kS;
  script.cut_plan = plan;
  // On paper two ranges of 4 s make up the 8 s beat. Clipped to their windows they give 2 s each,
  // 4 s in all, which is what triggers the refusal.
  const cr::ScriptFill fill{{tc::slot("b1", 0, {tc::cand("c1", "a3", "w1", 0, 4 * kS)}),
                             tc::slot("b1", 1, {tc::cand("c2", "a3", "w2", 5 * kS, 9 * kS)})}};
  // Repeats the tidying on a copy to obtain the clipping notes that the tool is expected to quote,
  // so their wording is not written out here.
  cr::ScriptFill tidied = fill;
  const auto notes = repair_fill(tidied, f.catalog, false, 0);
  ASSERT_EQ(notes.size(), 2u);
  // Runs on the clipped fill, as the submitted ranges would look long enough. The assertion below
  // makes sure that there is a refusal to build the expected text on.
  const std::string shots = tc::refusal_text(
      zo_creative_tools::CreativeScriptExt::check_beat_shots(script, "b1", tidied.beats, f.catalog, false),
      "invalid_fill");
  ASSERT_FALSE(shots.empty());
  const std::string hint = shots +
                           "\n提示：一个镜头的区间不能超出它所在的窗口；镜头最长 3.0 秒，窗口比它短的，镜头只能取到窗口那么长，"
                           "凑不够时间就多放几个镜头位，或换更长的窗口（候选里的 length_s 是窗口长度）。"
                           "你提交的区间有的比窗口长，已被截到窗口里：" +
                           notes[0] + "；" + notes[1] + "。";
  auto matched = [](const char* asset, const char* window, double length_s) {
    json::Value o = json::Value::object();
    o.set("length_s", json::Value(length_s));
    return second::Matched{asset, window, std::move(o)};
  };
  std::vector<second::Matched> many;
  // Eight windows of 3 to 10 s, each long enough for a full 3 s shot, so nothing but the cap on
  // the list can shorten it.
  for (int i = 0; i < 8; ++i) many.push_back(matched("a1", ("w" + std::to_string(i)).c_str(), 3.0 + i));
  struct Row {
    const char* name;
    std::vector<second::Matched> matches;
    std::string windows;
  };
  // A window counts as long from exactly 3.0 s, the longest shot of the plan, while 2.9 s is left
  // out. Windows are named in match order and not longest first, so the capped list stops at w5
  // and omits the longer w6 and w7. With no long window the text turns to other ways out.
  const Row rows[] = {
      {"long windows among the matches",
       {matched("a1", "w1", 10.0), matched("a3", "w1", 2.9), matched("a1", "w2", 3.0)},
       "这一段候选里能取满最长镜头的窗口：a1/w1（10.0 秒）、a1/w2（3.0 秒）。"},
      {"at most six listed", many,
       "这一段候选里能取满最长镜头的窗口：a1/w0（3.0 秒）、a1/w1（4.0 秒）、a1/w2（5.0 秒）、a1/w3（6.0 秒）、"
       "a1/w4（7.0 秒）、a1/w5（8.0 秒）。"},
      {"no long window",
       {matched("a3", "w1", 2.0)},
       "这一段的候选里没有能取满最长镜头的窗口：多放几个短镜头，或用 search_media 另找更长的窗口，或用 revise_beats "
       "改这一段要找的画面。"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = planner(script);
    p->beat_matches["b1"] = row.matches;
    EXPECT_EQ(refusal_of(p->submit_fill(value_of(fill))), "invalid_fill " + hint + row.windows + fmt::format(kRedo, "b1"));
    EXPECT_TRUE(p->fills.empty());
  }
}

TEST_F(SubmitFill, CompleteFillFailingValidationSendsTheWholeCallBack) {
  const cr::CreativeScript script = tc::script({tc::beat("b1"), tc::beat("b2")});
  auto p = planner(script);
  // Leaves b2 to the kept fill, so submitting b1 finishes the plan and brings the validation of
  // the whole into play.
  p->beats_to_fill = {"b1"};
  p->kept_fills = {tc::slot("b2", 0, {tc::cand("c1", "a2", "w1", 0, 5 * kS)})};
  // Slot numbering must start at 0 in the whole fill; the beat's own checks do not see that.
  auto r = p->submit_fill(value_of(cr::ScriptFill{{tc::slot("b1", 1, {tc::cand("c1", "a1", "w1", 0, 4 * kS)})}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.ends_with("（需要重做：b1；同一次提交里的其他段已保留）")) << r.error().message;
  // The note has no line break before it here, which sets a refusal of the completed plan apart
  // from one for a single beat.
  EXPECT_FALSE(r.error().message.ends_with(fmt::format(kRedo, "b1")));
  // The beat submitted in this call is taken out again, while the fill kept from before survives.
  EXPECT_TRUE(p->fills.empty());
  EXPECT_EQ(p->kept_fills.size(), 1u);
}

TEST_F(SubmitFill, DropClashingSendsBackBeatsReusingTakenFootage) {
  const cr::CreativeScript script =
      tc::script({tc::beat("b1"), tc::beat("b2"), tc::beat("b3"), tc::beat("b4"), tc::beat("b5")});
  auto p = planner(script);
  // Kept footage has the first claim: b1 comes earlier in the script than b2 and still loses,
  // because they share 1–3 s of a1/w1.
  p->kept_fills = {tc::slot("b2", 0, {tc::cand("c1", "a1", "w1", 0, 3 * kS)})};
  p->fills = {tc::slot("b4", 0, {tc::cand("c1", "a2", "w1", 0, 3 * kS)}),
              tc::slot("b1", 0, {tc::cand("c1", "a1", "w1", 1 * kS, 4 * kS)}),  // kept b2's footage
              tc::slot("b3", 0, {tc::cand("c1", "a1", "w2", 4 * kS, 7 * kS)}),
              tc::slot("b4", 1, {tc::cand("c2", "a2", "w1", 2 * kS, 5 * kS)}),  // its own slot 0's footage
              tc::slot("b5", 0, {tc::cand("c1", "a1", "w2", 7 * kS, 10 * kS)})};
  // The result follows the script, b1 then b4, although b4 is stored first. Ranges that merely
  // touch do not clash: b3 ends at 7 s, where b5 begins.
  EXPECT_EQ(p->drop_clashing(script, {"b1", "b3", "b4"}), (std::vector<std::string>{"b1", "b4"}));
  // Both slots of b4 are gone although just the second reuses footage, since beats are dropped
  // whole.
  EXPECT_EQ(stored_beats(*p), (std::vector<std::string>{"b3/0:c1", "b5/0:c1"}));
}

}  // namespace
}  // namespace zo_creative_agent::testing
