/*
 * Checks the rules a creative script must meet before it is used, and the reader that turns JSON
 * text into one. Basic validation stops at the first broken rule, whereas the story check refuses
 * a missing story or blank logline at once and otherwise gathers its problems into one message in
 * beat order. Both tables start from a script that passes and let a lambda spoil it, so a case
 * shows only what it changes. The expected texts are compared whole, which makes wording and order
 * part of the contract.
 */
#include "zo_creative_tools/script_ext.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zo_test/plan_builders.hpp"

namespace zo_creative_tools {
namespace {

using namespace zo_test::plans;
using Edit = std::function<void(cr::CreativeScript&, cr::CreativeBrief&)>;

// A tone that passes the music rules.
zo_contracts::bgm::AudioTone tone() { return {"轻快", "local", {}, "海浪"}; }

// A brief with music and lyrics.
void with_music(cr::CreativeBrief& b) {
  b.bgm = cue_bgm(4);
  // Even a default Lyrics value counts as lyrics given, which is what makes the imagery text
  // required.
  b.bgm->lyrics = zo_contracts::bgm::Lyrics{};
}

// Cases with two faults fix which one is answered. Text made only of spaces, including the
// ideographic space U+3000, counts as blank.
TEST(ScriptCheck, FirstBrokenRuleRefusesWithItsMessage) {
  struct Case {
    const char* name;
    // Gets both records because many rules compare the script with the user's choices in the
    // brief.
    Edit edit;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"plain", [](auto&, auto&) {}, ""},
      {"blank title", [](auto& s, auto&) { s.title = " \u3000"; }, "缺少 title"},
      {"blank recommendation before a blank beat id",
       [](auto& s, auto&) {
         // Both this and the beat id are blank; the script-level fault must be answered before the
         // beat's.
         s.recommendation = "";
         s.beats[0].id = "";
       },
       "缺少 recommendation"},
      {"story kind differs",
       [](auto& s, auto& b) {
         b.story_kind = cr::StoryKind::daily;
         s.story_kind = cr::StoryKind::travel;
       },
       "story_kind 必须与用户选择的场景类型一致"},
      {"aspect differs", [](auto& s, auto& b) { b.aspect = cr::AspectChoice::portrait; (void)s; },
       "aspect 必须与用户选择的画幅一致"},
      {"audio mode differs", [](auto&, auto& b) { b.audio_mode = cr::AudioMode::narration; },
       "audio_mode 必须与用户选择的音频模式一致"},
      {"choices that match",
       [](auto& s, auto& b) {
         b.story_kind = s.story_kind;
         b.aspect = s.aspect;
         b.audio_mode = s.audio_mode;
       },
       ""},
      {"no beats", [](auto& s, auto&) { s.beats.clear(); }, "脚本至少需要一段"},
      {"tone without music", [](auto& s, auto&) { s.tone = tone(); }, "没有背景音乐时不要写 tone"},
      {"narration with music before a missing tone",
       [](auto& s, auto& b) {
         // The tone is missing too, but the audio mode is answered first.
         with_music(b);
         s.audio_mode = cr::AudioMode::narration;
       },
       "有背景音乐时音频模式只能是 music_only 或 live_with_bgm"},
      {"music without tone", [](auto&, auto& b) { with_music(b); },
       "有背景音乐时脚本必须写 tone：这首音乐的调性，以及歌词的意境怎样落到画面上"},
      {"blank tone description",
       [](auto& s, auto& b) {
         with_music(b);
         s.tone = tone();
         s.tone->description = " ";
       },
       "缺少 tone.description"},
      {"tone source with a space",
       [](auto& s, auto& b) {
         with_music(b);
         s.tone = tone();
         // The source is matched exactly, without trimming or changing case, so " local" and
         // "Local" are both refused.
         s.tone->source = " local";
       },
       "tone.source 只能是 user_topic、model_search 或 local"},
      {"tone source capitalised",
       [](auto& s, auto& b) {
         with_music(b);
         s.tone = tone();
         s.tone->source = "Local";
       },
       "tone.source 只能是 user_topic、model_search 或 local"},
      {"lyrics without imagery",
       [](auto& s, auto& b) {
         with_music(b);
         s.tone = tone();
         s.tone->lyrics_imagery = "";
       },
       "用户给了歌词，tone.lyrics_imagery 要写歌词的意境和画面怎样呼应"},
      {"no lyrics, no imagery needed",
       [](auto& s, auto& b) {
         // Music without lyrics still needs a tone, but its imagery may then stay empty.
         b.bgm = cue_bgm(4);
         s.tone = tone();
         s.tone->lyrics_imagery = "";
       },
       ""},
      {"blank style reason",
       [](auto& s, auto&) { s.style = cr::ScriptStyle{"calm", "", style_params(), std::nullopt}; },
       "缺少 style.reason"},
      {"style parameters refused unchanged",
       [](auto& s, auto&) {
         s.style = cr::ScriptStyle{"calm", "慢", style_params(), std::nullopt};
         // The refusal from the parameter check is passed on word for word after the style prefix.
         s.style->params.asset_uses_max = 0;
       },
       "风格参数无效：同一素材至少可用 1 次"},
      {"blank beat id", [](auto& s, auto&) { s.beats[1].id = " "; }, "段标识为空或重复： "},
      {"repeated beat id", [](auto& s, auto&) { s.beats[1].id = "b1"; }, "段标识为空或重复：b1"},
      {"blank role", [](auto& s, auto&) { s.beats[1].role = ""; }, "b2：缺少 role"},
      {"blank order basis", [](auto& s, auto&) { s.beats[1].order_basis = "\u3000"; }, "b2：缺少 order_basis"},
      {"blank visual needs", [](auto& s, auto&) { s.beats[1].visual_needs = {" ", ""}; }, "b2 缺少画面需求"},
      {"no visual needs", [](auto& s, auto&) { s.beats[1].visual_needs.clear(); }, "b2 缺少画面需求"},
      {"zero length", [](auto& s, auto&) { s.beats[1].target_duration_us = 0; }, "b2 的目标时长必须为正"},
      {"no sources", [](auto& s, auto&) { s.beats[1].feasibility.clear(); },
       "b2 缺少素材依据：至少列出一个大致能支撑它的窗口"},
      {"source compared exactly", [](auto& s, auto&) { s.beats[1].feasibility = {{"a1", "w1"}, {"A1", "w1"}}; },
       "b2 的素材依据不存在：A1/w1"},
      {"source only in the second asset of that id", [](auto& s, auto&) { s.beats[1].feasibility = {{"a1", "w2"}}; },
       "b2 的素材依据不存在：a1/w2"},
      {"earlier beat first", [](auto& s, auto&) {
         // Both beats are faulty, and the answer is about b1 because it comes first in the script.
         s.beats[0].feasibility.clear();
         s.beats[1].role = "";
       },
       "b1 缺少素材依据：至少列出一个大致能支撑它的窗口"},
      {"narration outside narration mode", [](auto& s, auto&) { s.beats[1].sound.narration = "你好"; },
       "b2：只有旁白模式才写旁白，当前模式下 narration 应为 null"},
      {"blank narration allowed", [](auto& s, auto&) { s.beats[1].sound.narration = " "; }, ""},
      {"narration in narration mode",
       [](auto& s, auto&) {
         // The same narration text is refused in the starting script's mode, so the mode alone
         // decides. Blank narration passes in either case as if there were none.
         s.audio_mode = cr::AudioMode::narration;
         s.beats[1].sound.narration = "你好";
       },
       ""},
  };
  // The asset a1 is listed twice; only the first one's windows count.
  const cr::PlanCatalog cat = catalog({asset("a1", {win("w1", 0, 10'000'000)}), asset("a1", {win("w2", 0, 1)})});
  // A source must match asset and window ids exactly. With a1 listed twice, a1/w2 is refused
  // because w2 belongs to the second entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = script(beats({{"b1", 5'000'000}, {"b2", 5'000'000}}));
    cr::CreativeBrief brief;
    brief.intent = "海边";
    // Runs last, so a case can override any default set above.
    c.edit(s, brief);
    auto r = CreativeScriptExt::validate(s, cat, brief);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
      continue;
    }
    // Fatal on purpose: error() is read below, so a script accepted by mistake ends the test here
    // and the later cases do not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "invalid_script");
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(r.error().details.has_value());
  }
}

// A beat of `seconds` that uses the given groups and links to the previous beat.
cr::ScriptBeat grouped(std::string id, std::vector<cr::BeatGroup> groups, std::int64_t target_us = 5'000'000) {
  auto b = beat(std::move(id), target_us);
  b.groups = std::move(groups);
  // The link text has five characters, above the four that the story check asks for after
  // trimming.
  b.connects_to_previous = cr::Connection{cr::ConnectionKind::place, "同一片海滩"};
  return b;
}

// The default order needs no reason; only time does, so most cases leave both arguments out.
cr::BeatGroup use(std::string id, cr::GroupOrder order = cr::GroupOrder::free,
                  std::optional<std::string> reason = std::nullopt) {
  return {std::move(id), order, std::move(reason)};
}

const std::string kNoGroups = "{} 没有写 groups：先用 list_scene_groups 看有哪些场景组，再写这一段用哪些组";
const std::string kNoLink =
    "{} 没有写 connects_to_previous：用 kind 和一句话 how 说明它怎样接上一段（时间、地点、视觉呼应、情绪、对比或一个过渡镜头）";
// The first placeholder takes the beat and the second its offending groups joined by 、, so one
// beat yields one such problem.
const std::string kTimeReason =
    "{}：{} 的 order 写了 time，要在 time_reason 里写这一组里什么随时间在变、不按拍摄先后展示为什么会出逻辑错误（例如日出的太阳"
    "升起来之后不能又回到海平面以下）；景点之间的先后没有这样的依赖，order 写 free 或不写";

// The expected suggestions come in two ways. Groups starting with the whole missing id are
// offered, at most three. Otherwise ab12-x9 finds ab12-7-x9, which shares its first four bytes and
// its last piece, but not ab13-7-x9 or ab12-x8. An id of three bytes gets none, nor does one whose
// fourth byte falls inside a character.
std::string missing_group(const std::string& beat, const std::string& id, const std::string& near) {
  return fmt::format("{} 用到的场景组不存在：{}（组号以 list_scene_groups 返回的为准{}）", beat, id,
                     near.empty() ? "" : "；相近的组有：" + near);
}

std::string fmt1(const std::string& tmpl, const std::string& a) { return fmt::format(fmt::runtime(tmpl), a); }

// Problems are gathered rather than stopping at the first, and the list is compared in order. The
// capacity rules compare what a beat's groups can supply with its length, its number of shots and
// its steps.
TEST(StoryCheck, EveryProblemIsListedInBeatOrder) {
  struct Case {
    const char* name;
    std::vector<zo_scene_groups::SceneGroup> index;  // g1 (2 × 3 s) and g2 (3 × 3 s) added when absent
    std::function<void(cr::CreativeScript&)> edit;
    std::vector<std::string> problems;
  };
  const std::vector<std::int64_t> six_seconds(6, 1'000'000);
  const std::vector<Case> cases = {
      {"plain", {}, [](auto&) {}, {}},
      {"no groups, only the link rule adds",
       {},
       [](auto& s) {
         // A beat without groups is not also reported for too little footage, so two problems are
         // expected here.
         s.beats[1].groups.clear();
         s.beats[1].connects_to_previous.reset();
       },
       {fmt1(kNoGroups, "b2"), fmt1(kNoLink, "b2")}},
      {"first beat needs no link", {}, [](auto& s) { s.beats[0].connects_to_previous.reset(); }, {}},
      {"a link of three characters is too short", {}, [](auto& s) { s.beats[1].connects_to_previous->how = " 海滩边 "; },
       {fmt1(kNoLink, "b2")}},
      {"a link of four characters", {}, [](auto& s) { s.beats[1].connects_to_previous->how = "同一海滩"; }, {}},
      {"time without a reason, listed once per beat",
       {},
       [](auto& s) {
         // A reason of spaces counts as missing, and g1 and g2 share one problem. The four
         // characters given for b2 are enough.
         s.beats[0].groups = {use("g1", cr::GroupOrder::time, "  \u3000 "), use("g2", cr::GroupOrder::time)};
         s.beats[1].groups = {use("g2", cr::GroupOrder::time, "日出升起")};
       },
       {fmt::format(fmt::runtime(kTimeReason), "b1", "g1、g2")}},
      {"missing group of three bytes gets no suggestion",
       {group("abc1")},
       [](auto& s) { s.beats[0].groups = {use("g1"), use("abc")}; },
       {missing_group("b1", "abc", "")}},
      {"whole id as prefix, at most three",
       {group("ab12-x9a"), group("ab12-x9b"), group("ab12-x9c"), group("ab12-x9d")},
       [](auto& s) { s.beats[0].groups = {use("g1"), use("ab12-x9")}; },
       {missing_group("b1", "ab12-x9", "ab12-x9a、ab12-x9b、ab12-x9c")}},
      {"first four bytes and the last piece",
       {group("ab13-7-x9"), group("ab12-7-x9"), group("ab12-x8")},
       [](auto& s) { s.beats[0].groups = {use("g1"), use("ab12-x9")}; },
       {missing_group("b1", "ab12-x9", "ab12-7-x9")}},
      {"four bytes that cut a character give no prefix",
       {group("ab\xe6\xb5\xb7x-y9")},
       [](auto& s) { s.beats[0].groups = {use("g1"), use("ab\xe6\xb5\xb7-y9")}; },
       {missing_group("b1", "ab\xe6\xb5\xb7-y9", "")}},
      {"not enough seconds",
       {group("g3", {1'500'000}), group("g4", {1'400'000})},
       [](auto& s) { s.beats[0].groups = {use("g3"), use("g4")}; },
       {"b1：用到的场景组（g3、g4）一共只有 2 个窗口、3 秒素材，撑不起这一段的 5 秒（至少要 1 个镜头）：加上相邻或相关的组，"
        "或缩短这一段、改用素材更多的组"}},
      {"a group named twice counts twice",
       {group("g3", {1'500'000})},
       [](auto& s) { s.beats[0].groups = {use("g3"), use("g3")}; },
       {}},
      {"too few windows for the longest shot",
       {},
       [](auto& s) {
         s.cut_plan = cr::CutPlan{};
         // A 5 s beat with shots of at most 1 s needs 5 windows. The 3 windows of g2 are too few
         // for b2 despite their 9 s, while b1 passes with exactly 2 + 3. In the cases without a
         // cut plan, 1.5 s + 1.4 s is refused for 5 s, though the message rounds it to 3, and 1.5
         // s twice is accepted.
         s.cut_plan->shot_max_us = 1'000'000;
       },
       {"b2：用到的场景组（g2）一共只有 3 个窗口、9 秒素材，撑不起这一段的 5 秒（至少要 5 个镜头）：加上相邻或相关的组，"
        "或缩短这一段、改用素材更多的组"}},
      {"steps within seven tenths of the capacity",
       {group("g3", std::vector<std::int64_t>(7, 1'000'000))},
       [](auto& s) {
         s.cut_plan = cr::CutPlan{};
         s.cut_plan->step_us = 1'000'000;
         s.cut_plan->shot_max_us = 5'000'000;
         // Seven windows of 1 s supply 7 steps of the 10 wanted, which is still accepted; six
         // windows, in the next case, are not.
         s.cut_plan->beats = {{"b1", std::nullopt, 10}, {"b2", std::nullopt, 0}};
         s.beats[0].groups = {use("g3")};
       },
       {}},
      {"steps beyond the capacity",
       {group("g3", six_seconds)},
       [](auto& s) {
         s.cut_plan = cr::CutPlan{};
         s.cut_plan->step_us = 1'000'000;
         s.cut_plan->shot_max_us = 5'000'000;
         s.cut_plan->beats = {{"b1", std::nullopt, 10}};
         // The unknown group is reported and then left out of the count, so the step problem is
         // based on the 6 steps of g3 alone.
         s.beats[0].groups = {use("g3"), use("missing")};
       },
       {missing_group("b1", "missing", ""),
        "b1：这一段 10 步，用到的场景组（g3 供应 6 步）的窗口按它们的长度一共只能供应 6 步（一个窗口只算它装得下的整数步），"
        "撑不起：加上相邻或相关的组，或减少这一段的 steps（别的段相应增加，合计不变）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = c.index;
    // These two are added to the index of each case, since the starting script uses them.
    index.push_back(group("g1", {3'000'000, 3'000'000}));
    index.push_back(group("g2", {3'000'000, 3'000'000, 3'000'000}));
    auto s = script({grouped("b1", {use("g1"), use("g2")}), grouped("b2", {use("g2")})});
    // Set before the edit, so the table cases get past the story and logline checks and reach the
    // beat rules.
    s.story = cr::Story{"海边的一天", cr::ArcKind::itinerary};
    c.edit(s);
    auto r = CreativeScriptExt::check_story(s, groups(index), true);
    if (c.problems.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "invalid_script");
    // Both sides carry the whole list, so a missing, extra or misplaced problem fails the case.
    EXPECT_EQ(r.error().message, problem_list_message(kStoryForm, c.problems));
  }
}

TEST(StoryCheck, MissingStoryAndBlankLoglineRefuseAtOnce) {
  auto s = script({grouped("b1", {})});
  // The flag says whether a story is required. Without one and with the flag off, the beat's
  // missing groups are not complained about either.
  EXPECT_TRUE(CreativeScriptExt::check_story(s, groups({}), false).has_value());
  auto r = CreativeScriptExt::check_story(s, groups({}), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("脚本缺少 story：先写全片的一句话主线（logline）"));
  s.story = cr::Story{" ", cr::ArcKind::other};
  // A story that is present must have a logline even when the flag is off.
  r = CreativeScriptExt::check_story(s, groups({}), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "缺少 story.logline");
  s.story->logline = "主线";
  s.beats.clear();
  // With no beats there is nothing left to check, so the script passes; the lack of beats is
  // refused by validate instead.
  EXPECT_TRUE(CreativeScriptExt::check_story(s, groups({}), true).has_value());
}

TEST(ScriptReaders, LegacyKeyDroppedUnknownKeysRefused) {
  auto good = zo_contracts::json::write(script(beats({{"b1", 1}})));
  ASSERT_TRUE(good.has_value());
  std::string text = *good;
  // Position 1 is just after the opening brace, and the inserted text ends in a comma, so the JSON
  // stays well formed. The nested value shows that the old key is skipped whatever it holds.
  text.insert(1, R"("style_notes":{"any":[1]},)");
  // White space after the object is allowed; the same text followed by an x is refused further
  // down.
  auto s = CreativeScriptExt::from_slice(text + " \n");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->beats.size(), 1u);
  ASSERT_NE(CreativeScriptExt::beat(*s, "b1"), nullptr);
  // Beat ids are case-sensitive, and a miss answers null rather than an error.
  EXPECT_EQ(CreativeScriptExt::beat(*s, "B1"), nullptr);

  EXPECT_FALSE(CreativeScriptExt::from_slice(text + " x").has_value());
  std::string unknown = *good;
  unknown.insert(1, R"("notes":"x",)");
  auto bad = CreativeScriptExt::from_slice(unknown);
  ASSERT_FALSE(bad.has_value());
  // Only the start is compared, so the rest of the reader's message may vary.
  EXPECT_TRUE(bad.error().message.starts_with("unknown field `notes`")) << bad.error().message;
}

}  // namespace
}  // namespace zo_creative_tools
