/*
 * Pins down how a revised creative script is compared with the one before it: whether earlier
 * requirements are accounted for, how new ones get their ids, and which beats or style settings
 * are put back when no new requirement covers them. The first tests work on requirement lists, the
 * later ones on whole scripts edited from a common previous script. Table cases build their script
 * afresh, so no state passes between them. Comparing has to come before restoring, because
 * restoring changes the script in place.
 */
#include "zo_creative_tools/revisions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "zo_test/plan_builders.hpp"

namespace zo_creative_tools {
namespace {

using namespace zo_test::plans;
using Reqs = std::vector<cr::PlanRequirement>;

const std::string kVanished = "之前的需求不能凭空消失：{}。要么原样带上（用同一个 id），要么并入另一条并写进它的 merged_from";
const std::string kNeedsNew =
    "用户本轮提了新意见，requirements 里要有对应的新需求（id 写 \"new\"），或改写某条已有需求";
const std::string kNotes =
    "修订时必须写 revision_summary（相比上一版改了什么）和 requirements_note（之前的需求、新增的需求、重复或矛盾怎么处理）";

// The template is a std::string, not a compile-time constant, so fmt must be told through
// fmt::runtime to parse it when called.
std::string vanished(const std::string& ids) { return fmt::format(fmt::runtime(kVanished), ids); }

// One message is answered even when several rules are broken, so some cases fix the order of the
// rules. With r1-1 left out and feedback given, the script breaks both the carry-over rule and the
// new-requirement rule, and the vanished message wins.
TEST(Requirements, RevisionChecksStopAtTheFirstBrokenRule) {
  struct Case {
    const char* name;
    Reqs script;
    // Requirements from before this revision. A switched-off one may be left out without
    // complaint, but it may not be written again or named in merged_from.
    Reqs earlier;
    // True when the user commented this round. Carrying r1-1 unchanged is then refused, while a
    // new edit plan under the same id is enough.
    bool feedback;
    std::string message;  // empty: accepted
    // False leaves both revision notes unset, which passes when there is no feedback and no active
    // earlier requirement, but is refused once r1-1 is carried.
    bool notes = true;
  };
  const Reqs one = {req("r1-1", "更多日落")};
  // Beat names are compared exactly, so "All" and "all " are refused where "all" passes. Naming an
  // earlier id in merged_from accounts for it: with r1-1 carried and r1-2 merged, only r1-3 is
  // reported as vanished.
  const std::vector<Case> cases = {
      {"not a revision", {}, {}, false, "", false},
      {"switched-off earlier only", {}, {req("r1-1", "x", {}, {}, false)}, false, "", false},
      {"feedback without requirements", {}, {}, true, kNeedsNew},
      {"vanished before feedback", {}, one, true, vanished("r1-1")},
      {"blank text labelled by id", {req("new", " \u3000")}, {}, true,
       "requirements 里的「new」要写清 text（需求）和 edit_plan（具体编辑方案）"},
      {"blank edit plan labelled by trimmed text", {req("new", " 慢一点 ", {}, {}, true, "")}, {}, true,
       "requirements 里的「慢一点」要写清 text（需求）和 edit_plan（具体编辑方案）"},
      {"all and real beats pass", {req("new", "慢", {"all", "b1", "b2"})}, {}, true, ""},
      {"All is no beat", {req("new", "慢", {"All"})}, {}, true,
       "requirements 里「慢」的 affected_beats 含有不存在的段 All（写脚本里的段 id，或 \"all\"，没有改动写 []）"},
      {"all with a space is no beat", {req("new", "慢", {"all "})}, {}, true,
       "requirements 里「慢」的 affected_beats 含有不存在的段 all （写脚本里的段 id，或 \"all\"，没有改动写 []）"},
      {"switched off and written again", {req("r1-1", "更多日落"), req("new", "慢")},
       {req("r1-1", "更多日落", {}, {}, false)}, true, "需求 r1-1 已被用户停用，不要再写进 requirements"},
      {"carried twice", {req("r1-1", "更多日落"), req("r1-1", "更多日落")}, one, false,
       "requirements 里编号 r1-1 出现了多次"},
      {"new may repeat", {req("new", "慢"), req("new", "快")}, {}, true, ""},
      {"merged from nothing earlier", {req("new", "慢", {}, {"r0-1"})}, {}, true,
       "merged_from 里的 r0-1 不是之前仍有效的需求编号"},
      {"merged from a switched-off one", {req("new", "慢", {}, {"r1-1"})}, {req("r1-1", "x", {}, {}, false)}, true,
       "merged_from 里的 r1-1 不是之前仍有效的需求编号"},
      {"one carried, one merged, one vanished", {req("r1-1", "a"), req("new", "慢", {}, {"r1-2"})},
       {req("r1-1", "a"), req("r1-2", "b"), req("r1-3", "c")}, true, vanished("r1-3")},
      {"two vanished in earlier order", {}, {req("r1-2", "b"), req("r1-1", "a")}, false, vanished("r1-2、r1-1")},
      {"carried unchanged is no answer to feedback", one, one, true, kNeedsNew},
      {"rewritten edit plan answers feedback", {req("r1-1", "更多日落", {}, {}, true, "加两个日落镜头")}, one, true, ""},
      {"carried without feedback", one, one, false, ""},
      {"notes missing", one, one, false, kNotes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script has just b1 and b2, which are therefore the real beat ids that affected_beats may
    // name.
    auto s = script(beats({{"b1", 1}, {"b2", 1}}));
    s.requirements = c.script;
    if (c.notes) {
      s.revision_summary = "改了结尾";
      s.requirements_note = "保留之前的需求";
    }
    auto r = CreativeScriptExt::check_requirements(s, c.earlier, c.feedback);
    if (c.message.empty()) {
      // The streamed r.error() is evaluated only when the expectation fails, so an accepted result
      // is not asked for its error.
      EXPECT_TRUE(r.has_value()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "invalid_script");
    EXPECT_EQ(r.error().message, c.message);
  }
}

// The written r5-1 is marked inactive yet comes out active, with the source run of its earlier
// record. The two "new" entries become r7-1 and r7-2 in script order, and the switched-off r5-2 is
// appended last. The active r5-3, which the script does not write, is not brought back.
TEST(Requirements, FinishNumbersNewOnesAndCarriesSwitchedOffOnes) {
  auto s = script(beats({{"b1", 1}}));
  s.requirements = {req("r5-1", "a", {}, {}, false), req("new", "b"), req("new", "c")};
  auto earlier = Reqs{req("r5-1", "a"), req("r5-2", "off", {"b1"}, {"r4-1"}, false), req("r5-3", "merged")};
  earlier[0].source_run_id = "r5";
  earlier[1].source_run_id = "r5";
  CreativeScriptExt::finish_requirements(s, earlier, "r7");
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (const auto& r : s.requirements) got.emplace_back(r.id, r.source_run_id, r.active);
  const std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"r5-1", "r5", true}, {"r7-1", "r7", true}, {"r7-2", "r7", true}, {"r5-2", "r5", false}};
  EXPECT_EQ(got, want);
  // Compares the whole record, so the beats and merged_from of r5-2 must survive as well as its
  // id.
  EXPECT_EQ(s.requirements.back(), earlier[1]);
}

// No list at all keeps the previous requirements, while an empty list drops them. The distinction
// matters to callers that pass an optional.
TEST(Requirements, BaseTakesTheUsersSwitchesAndDropsWhatTheListLeavesOut) {
  const Reqs previous = {req("r1-1", "a"), req("r1-2", "b"), req("r1-3", "c")};
  EXPECT_EQ(base_requirements(previous, std::nullopt), previous);
  EXPECT_TRUE(base_requirements(previous, Reqs{}).empty());
  // The user's entries supply only ids and switches here: the texts are ignored, the unknown r9-9
  // is dropped, and the result follows the previous order, r1-1 before r1-3.
  auto user = Reqs{req("r1-3", "ignored text", {}, {}, false), req("r9-9", "unknown"), req("r1-1", "", {}, {}, true)};
  auto base = base_requirements(previous, user);
  ASSERT_EQ(base.size(), 2u);
  EXPECT_EQ(base[0], previous[0]);
  EXPECT_EQ(base[1].text, "c");
  EXPECT_FALSE(base[1].active);
}

// A previous script with beats b1–b3, a style and cut-plan steps 2, 3, 4.
cr::CreativeScript previous_script() {
  auto s = script(beats({{"b1", 1'000'000}, {"b2", 2'000'000}, {"b3", 3'000'000}}));
  s.style = cr::ScriptStyle{"calm", "慢节奏", style_params(), std::nullopt};
  s.cut_plan = cr::CutPlan{};
  s.cut_plan->beats = {{"b1", std::nullopt, 2}, {"b2", std::nullopt, 3}, {"b3", std::nullopt, 4}};
  // This carried requirement names b1, which lets a case show that an old mention does not protect
  // a later change to b1.
  s.requirements = {req("r1-1", "a", {"b1"})};
  return s;
}

// A change is kept when a new, active requirement names its beat or "all"; otherwise the beat is
// put back. Steps that differ alone count as a change but are not restored.
TEST(Revisions, ChangedBeatsAndRestoringFollowTheMentionedBeats) {
  struct Case {
    const char* name;
    std::function<void(cr::CreativeScript&)> edit;
    std::vector<std::string> changed;
    // Holds the ids of the beats put back, then whether the style was put back.
    Restored restored;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](cr::CreativeScript&) {}, {}, {}},
      {"unmentioned beat put back with its steps",
       [](cr::CreativeScript& s) {
         s.beats[1].purpose = "改了";
         // Restoring b2 must bring its steps back from 5 to 3 together with its content.
         s.cut_plan->beats[1].steps = 5;
       },
       {"b2"}, {{"b2"}, false}},
      {"beat mentioned by a new requirement kept",
       [](cr::CreativeScript& s) {
         s.beats[1].purpose = "改了";
         s.requirements.push_back(req("new", "改第二段", {"b2"}));
       },
       {"b2"}, {}},
      {"carried requirement mentions nothing new",
       [](cr::CreativeScript& s) { s.beats[0].purpose = "改了"; }, {"b1"}, {{"b1"}, false}},
      {"only steps differ: changed, not restored",
       [](cr::CreativeScript& s) { s.cut_plan->beats[2].steps = 9; }, {"b3"}, {}},
      {"switched-off requirement mentions nothing",
       [](cr::CreativeScript& s) {
         s.beats[1].purpose = "改了";
         s.requirements.push_back(req("new", "改第二段", {"b2"}, {}, false));
       },
       {"b2"}, {{"b2"}, false}},
      {"style change lists every beat and is put back",
       [](cr::CreativeScript& s) { s.style->params.shot_max_us = 4; }, {"b1", "b2", "b3"}, {{}, true}},
      {"style reason alone is no change", [](cr::CreativeScript& s) { s.style->reason = "别的理由"; }, {}, {}},
      {"all beats: nothing put back",
       [](cr::CreativeScript& s) {
         s.style->id = "fast";
         s.beats[2].role = "改了";
         s.requirements.push_back(req("new", "全部重来", {"all"}));
       },
       {"b1", "b2", "b3"}, {}},
      {"new beat is changed, not restored",
       [](cr::CreativeScript& s) { s.beats.push_back(beat("b4")); }, {"b4"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto previous = previous_script();
    auto s = previous;
    c.edit(s);
    EXPECT_EQ(CreativeScriptExt::changed_beats(s, previous), c.changed);
    // Taken after the edit and before restoring, as the expected value for whatever is not put
    // back.
    auto before = s;
    EXPECT_EQ(CreativeScriptExt::restore_unmentioned_beats(s, previous), c.restored);
    for (std::size_t i = 0; i < s.beats.size(); ++i) {
      const bool restored = std::ranges::find(c.restored.beats, s.beats[i].id) != c.restored.beats.end();
      EXPECT_EQ(s.beats[i], restored ? previous.beats[i] : before.beats[i]);
      // The case that adds b4 leaves four beats but three cut-plan entries, so the index needs
      // this guard.
      if (i < s.cut_plan->beats.size()) {
        EXPECT_EQ(s.cut_plan->beats[i].steps,
                  restored ? previous.cut_plan->beats[i].steps : before.cut_plan->beats[i].steps);
      }
    }
    // With only the reason edited, the style is not reported as restored and the new reason must
    // stay.
    EXPECT_EQ(s.style, c.restored.style ? previous.style : before.style);
  }
}

TEST(Revisions, StyleAndStepComparisons) {
  auto a = previous_script();
  auto b = a;
  EXPECT_FALSE(CreativeScriptExt::style_changed(a, b));
  b.style->params.camera_moves_min = 1;
  EXPECT_TRUE(CreativeScriptExt::style_changed(a, b));
  b.style.reset();
  EXPECT_TRUE(CreativeScriptExt::style_changed(a, b));
  // Two missing styles count as equal, while one missing style counts as a change.
  a.style.reset();
  EXPECT_FALSE(CreativeScriptExt::style_changed(a, b));

  EXPECT_FALSE(CreativeScriptInner::shots_changed(a, b, "b1"));
  // A beat found in neither cut plan is no change.
  EXPECT_FALSE(CreativeScriptInner::shots_changed(a, b, "b9"));
  b.cut_plan->beats[0].steps.reset();
  EXPECT_TRUE(CreativeScriptInner::shots_changed(a, b, "b1"));
  // With no cut plan on one side, a beat that has steps on the other counts as changed.
  b.cut_plan.reset();
  EXPECT_TRUE(CreativeScriptInner::shots_changed(a, b, "b2"));

  cr::BeatFill f;
  f.beat_id = "b2";
  EXPECT_EQ(CreativeScriptExt::beats_without_fill(a, {}), (std::vector<std::string>{"b1", "b2", "b3"}));
  // Two fills for b2 cover it once, and the beats left over keep script order.
  EXPECT_EQ(CreativeScriptExt::beats_without_fill(a, std::vector{f, f}), (std::vector<std::string>{"b1", "b3"}));
}

}  // namespace
}  // namespace zo_creative_tools
