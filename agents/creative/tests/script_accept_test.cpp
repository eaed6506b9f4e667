/*
 * Exercises submit_script, which checks a script from the model against the loop's state and, when
 * it holds, stores it there and reports which beats still need shots. What the loop has done
 * before decides much of the outcome: the guides it read, whether it listed the styles, and the
 * plan it revises. The tests therefore set up that state by hand, submit a script as JSON and look
 * at both the answer and the loop. A refusal has to leave the loop as it was.
 */
#include <gtest/gtest.h>

#include "run_fixture.hpp"
#include "zo_creative_tools/script_ext.hpp"

namespace zo_creative_agent::testing {
namespace {

// The fixture outlives the loops made from it, as it must: callbacks in the context refer back to
// it.
struct ScriptAccept : ::testing::Test {
  RunFixture f;

  // A loop that has read the travel guide.
  Loop loop() {
    Loop l(f.input, f.context());
    l.guides_read.push_back(StoryGuide{cr::StoryKind::travel, "指南", "guide-v1", json::Value::object()});
    return l;
  }
};

// With no previous plan there is nothing to keep or restore, so b1 is left to fill and the other
// lists are empty.
TEST_F(ScriptAccept, AcceptsAScriptAndReportsTheBeatsToFill) {
  Loop l = loop();
  l.fills = one_beat_fill().beats;  // fills of an earlier script are dropped
  auto r = submit_script(l, value_of(one_beat_script()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(compact(*r),
            R"({"accepted":true,"beats_to_fill":["b1"],"durations_from_steps":[],"kept_from_previous":[],)"
            R"("restored_unmentioned":[],"style_restored":false})");
  ASSERT_TRUE(l.script);
  EXPECT_EQ(*l.script, one_beat_script());
  EXPECT_TRUE(l.fills.empty());
  EXPECT_FALSE(l.completed_fill);
}

// The rows walk through the style checks: whether a style may or must be named, whether the list
// was seen, whether the id exists, and whether changed params are explained. An input with a fixed
// script passes without a list_styles call.
TEST_F(ScriptAccept, StyleRuleFollowsTheStyleListAndItsParams) {
  struct Row {
    const char* name;
    bool styles;
    const char* style;  // nullptr: the script names none
    bool listed;
    bool fixed_script;
    bool params_differ;
    const char* adjustment;
    const char* refusal;  // nullptr: accepted
  };
  const Row rows[] = {
      {"no style, no styles", false, nullptr, false, false, false, nullptr, nullptr},
      {"no style, styles", true, nullptr, true, false, false, nullptr, "请先调用 list_styles，选一个风格并写在 style 里"},
      {"style, no styles", false, "calm", true, false, false, nullptr, "没有可用的风格，脚本里不要写 style"},
      {"not listed", true, "calm", false, false, false, nullptr, "请先调用 list_styles 查看可用风格"},
      {"fixed script counts as listed", true, "calm", false, true, false, nullptr, nullptr},
      {"unknown id", true, "fast", true, false, false, nullptr, "没有这个风格：fast（可用：calm、lively）"},
      {"same params", true, "calm", true, false, false, nullptr, nullptr},
      {"params differ", true, "calm", true, false, true, nullptr, "params 与风格文件不同时，需要在 adjustment 里写明原因"},
      {"blank adjustment", true, "calm", true, false, true, " \u3000", "params 与风格文件不同时，需要在 adjustment 里写明原因"},
      {"explained", true, "calm", true, false, true, "用户要更快", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    f.styles.clear();
    if (row.styles) {
      f.styles.push_back(calm_style());
      // A second style, so the refusal of an unknown id has to name both, in list order.
      StyleDef lively = calm_style();
      lively.id = "lively";
      f.styles.push_back(lively);
    }
    // f is shared by the rows, so the fixed script of an earlier row has to be cleared.
    f.input.fixed_script.reset();
    if (row.fixed_script) f.input.fixed_script = one_beat_script();
    // Made after this row's styles and input are set, so the loop starts from them.
    Loop l = loop();
    l.styles_listed = row.listed;
    cr::CreativeScript s = one_beat_script();
    if (row.style) {
      s.style = cr::ScriptStyle{row.style, "适合", tc::style_params(), std::nullopt};
      if (row.params_differ) s.style->params.shot_target_us = 2'500'000;
      // The blank adjustment includes a full-width space, U+3000, which must count as blank too.
      if (row.adjustment) s.style->adjustment = row.adjustment;
    }
    auto r = submit_script(l, value_of(s));
    if (row.refusal == nullptr) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "invalid_script");
      EXPECT_EQ(r.error().message, row.refusal);
      EXPECT_FALSE(l.script);
    }
  }
}

// The style sets a minimum of 2 camera moves and the script, which gives no adjustment, is still
// accepted: a target left out is filled from the style and doesn't count as a difference.
TEST_F(ScriptAccept, OptionalStyleTargetsLeftOutTakeTheStyles) {
  StyleDef style = calm_style();
  style.params.camera_moves_min = 2;
  f.styles = {style};
  Loop l = loop();
  l.styles_listed = true;
  cr::CreativeScript s = one_beat_script();
  s.style = cr::ScriptStyle{"calm", "适合", tc::style_params(), std::nullopt};
  auto r = submit_script(l, value_of(s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(l.script->style->params.camera_moves_min, 2u);
}

// The loop has read the travel guide, which doesn't cover a daily script.
TEST_F(ScriptAccept, ScriptOfAKindWhoseGuideWasNotReadIsRefused) {
  Loop l = loop();
  cr::CreativeScript s = one_beat_script();
  s.story_kind = cr::StoryKind::daily;
  auto r = submit_script(l, value_of(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_script");
  EXPECT_EQ(r.error().message, "请先调用 get_story_guide 读取 daily 的指南，再提交脚本");
}

// Problems from separate checks are collected into one numbered answer, so the model can mend them
// in one go.
TEST_F(ScriptAccept, SeveralProblemsAreListedNumberedOnce) {
  f.styles = {calm_style()};
  Loop l(f.input, f.context());  // no guide read
  cr::CreativeScript s = one_beat_script();
  s.title.clear();
  // The third message is taken from the validator itself, so its wording isn't fixed here.
  auto whole = zo_creative_tools::CreativeScriptExt::validate(s, f.catalog, f.input.brief);
  ASSERT_FALSE(whole);
  auto r = submit_script(l, value_of(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_script");
  EXPECT_EQ(r.error().message, "脚本有 3 个问题，请一次改完再提交：\n1. 请先调用 list_styles，选一个风格并写在 style 里"
                               "\n2. 请先调用 get_story_guide 读取 travel 的指南，再提交脚本\n3. " +
                                   whole.error().message);
  EXPECT_FALSE(r.error().details);
}

TEST_F(ScriptAccept, BeatWithoutSourcesSkipsTheWholeScriptCheck) {
  Loop l = loop();
  cr::CreativeScript s = one_beat_script();
  // The same empty title that is refused in the test above; it passes here because b2 has no
  // feasibility and the whole-script check isn't run.
  s.title.clear();
  s.beats.push_back(tc::beat("b2"));
  s.beats.back().feasibility.clear();
  EXPECT_TRUE(submit_script(l, value_of(s)));
}

// A number where the list of beats belongs fails in the reader, before any rule about styles or
// guides.
TEST_F(ScriptAccept, UnreadableArgumentsAreRefusedWithTheReadersText) {
  Loop l = loop();
  auto r = submit_script(l, parse(R"({"beats":5})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_script");
  EXPECT_TRUE(r.error().message.starts_with("脚本格式无效：")) << r.error().message;
}

// The previous plan's two beats recommend the same shot: each beat's fill still holds, the whole
// fill does not.
struct Revision : ScriptAccept {
  void SetUp() override {
    cr::CreativeScript previous = tc::script({tc::beat("b1"), tc::beat("b2")});
    std::vector<cr::BeatFill> fills = {tc::slot("b1", 0, {tc::cand("c1", "a1", "w1", 0, 5'000'000)}),
                                       tc::slot("b2", 0, {tc::cand("c1", "a1", "w1", 0, 5'000'000)})};
    f.input.previous_plan = PreviousPlan{previous, fills};
  }
};

// The script itself is fine, but keeping both old fills would use a1/w1 [0, 5 s) twice. That shows
// up late, after the fills are carried over, so the loop must not be changed before this check.
TEST_F(Revision, RefusedScriptChangesNothing) {
  Loop l = loop();
  // State for a beat b9 that neither script has, so any overwriting or clearing shows.
  const auto earlier = tc::slot("b9", 0, {tc::cand("c9", "a2", "w1", 0, 5'000'000)});
  l.kept_fills = {earlier};
  l.fills = {earlier};
  l.beats_to_fill = {"b9"};
  auto r = submit_script(l, value_of(f.input.previous_plan->script));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_fill");
  EXPECT_FALSE(l.script);
  EXPECT_FALSE(l.completed_fill);
  EXPECT_EQ(l.kept_fills, std::vector<cr::BeatFill>{earlier});
  EXPECT_EQ(l.fills, std::vector<cr::BeatFill>{earlier});
  EXPECT_EQ(l.beats_to_fill, std::vector<std::string>{"b9"});
}

TEST_F(Revision, UnchangedBeatsKeepTheirFillsAndCompleteThePlan) {
  // Moves b2 to another asset, so the two kept fills no longer share a shot.
  f.input.previous_plan->fills.back() = tc::slot("b2", 0, {tc::cand("c1", "a2", "w1", 0, 5'000'000)});
  Loop l = loop();
  auto r = submit_script(l, value_of(f.input.previous_plan->script));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["beats_to_fill"], json::Value::array());
  EXPECT_EQ(compact((*r)["kept_from_previous"]), R"(["b1","b2"])");
  // With no beat left to fill, the kept fills are themselves the finished fill, and no separate
  // fill step is needed.
  ASSERT_TRUE(l.completed_fill);
  EXPECT_EQ(*l.completed_fill, f.input.previous_plan->fills);
  EXPECT_TRUE(l.beats_to_fill.empty());
}

}  // namespace
}  // namespace zo_creative_agent::testing
