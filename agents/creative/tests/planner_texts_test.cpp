// The planner's opening message: which fragments are appended in which order with which argument
// values, for a skill whose fragments echo their name and arguments.

#include "zo_creative_agent/second/texts.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "zo_contracts/json/record.hpp"
#include "zo_creative_agent/clock_text.hpp"

namespace zo_creative_agent::second {
namespace {

namespace creative = zo_contracts::creative;
namespace bgm = zo_contracts::bgm;
namespace json = zo_contracts::json;
using zo_agent_runtime::skill::Skill;

// Every fragment the opening may use, with its placeholders.
const std::vector<std::pair<std::string, std::vector<std::string>>>& fragment_specs() {
  // Built on first use and kept for the whole run, so the returned reference stays valid. A
  // fragment that the code starts to use needs a row here, or rendering fails with skill_invalid.
  // The order of the placeholders is the order in which echo prints them, so changing it changes
  // the expected strings below.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> specs = {
      {"opening.intent", {"intent"}},
      {"opening.target", {"seconds"}},
      {"opening.kind", {"label", "key"}},
      {"opening.aspect_landscape", {}},
      {"opening.aspect_portrait", {}},
      {"opening.aspect", {"label"}},
      {"opening.audio_music_only", {}},
      {"opening.audio_live_with_bgm", {}},
      {"opening.audio_narration", {}},
      {"opening.audio_mode", {"label"}},
      {"opening.external_allowed", {}},
      {"opening.external_refused", {}},
      {"speed.on", {"fill_min", "fill_max", "slow_min", "slow_max", "fps"}},
      {"opening.clarifications", {}},
      {"opening.clarification", {"question", "answer"}},
      {"opening.feedback", {"feedback"}},
      {"requirements.earlier", {}},
      {"requirements.earlier_item", {"id", "text", "edit_plan"}},
      {"requirements.integrate", {}},
      {"opening.previous_script", {"script"}},
      {"opening.previous_picks", {"picks"}},
      {"opening.previous_pick", {"beat", "slot", "asset", "window"}},
      {"opening.previous_pick_none", {"beat", "slot"}},
      {"opening.draft", {"problems", "script"}},
      {"opening.history", {"history"}},
      {"opening.material", {"available", "missing"}},
      {"opening.missing_item", {"name", "reason"}},
      {"opening.preset_guide", {"guide"}},
      {"opening.start", {}},
      {"opening.fixed_resumed", {}},
      {"opening.fixed_edited", {}},
      {"opening.fixed_script", {"who", "script", "beats"}},
      {"opening.fixed_cut_plan", {"shot_min", "shot_max", "beats"}},
      {"opening.fixed_cut_plan_beat", {"id", "seconds"}},
      {"opening.fixed_style_with_plan", {"name", "guidance"}},
      {"opening.fixed_style_without_plan", {"name", "guidance"}},
      {"song.head", {"title", "length"}},
      {"song.topics", {"topics"}},
      {"song.no_topics", {}},
      {"song.bpm", {"bpm"}},
      {"song.brightness", {"tone"}},
      {"song.tone_dark", {}},
      {"song.tone_bright", {}},
      {"song.tone_neutral", {}},
      {"song.facts", {"facts"}},
      {"song.energy", {"parts"}},
      {"song.energy_part", {"start", "end", "level"}},
      {"song.level_low", {}},
      {"song.level_high", {}},
      {"song.level_medium", {}},
      {"song.no_lyrics", {}},
      {"song.lyrics_plain", {}},
      {"song.lyrics_plain_line", {"text"}},
      {"song.lyrics_timed", {}},
      {"song.lyrics_timed_line", {"start", "end", "text"}},
      {"song.total", {"length", "how"}},
      {"song.total_on_cues", {}},
      {"song.total_free", {}},
      {"song.cue_beats", {}},
      {"song.cue_accents", {}},
      {"song.cues_intro", {"kind"}},
      {"song.cues_more", {}},
      {"song.cues", {"intro", "count", "more", "cues"}},
      {"song.no_cues", {}},
      {"song.tone", {}},
      {"song.grid_section", {"from", "to", "start", "end", "level"}},
      {"song.grid_time", {"step", "time"}},
      {"song.grid",
       {"total", "step", "two_steps", "three_steps", "sections", "times", "share1", "share2", "share3", "share4"}},
  };
  return specs;
}

// "[name a={a} b={b}]": the message shows each fragment and the values it received.
std::string echo(const std::string& name, const std::vector<std::string>& args) {
  std::string text = "[" + name;
  // The doubled braces print one literal brace, which leaves a placeholder for the skill renderer.
  // "opening.target" with "seconds" becomes "[opening.target seconds={seconds}]", and a later
  // render with 95 gives "[opening.target seconds=95]".
  for (const std::string& a : args) text += fmt::format(" {}={{{}}}", a, a);
  return text + "]";
}

// A skill with the echo fragments, or only the named ones when `only` is given.
Skill echo_skill(std::initializer_list<std::string_view> only = {}) {
  // The id and version are quoted in the error for a missing fragment, so the expected text of
  // that test depends on them.
  Skill s;
  s.id = "creative-planning";
  s.version = "v2";
  // An empty list means every fragment. With a list, any lookup of an unlisted name fails, which
  // lets a test prove that a branch was not taken.
  for (const auto& [name, args] : fragment_specs())
    if (only.size() == 0 || std::ranges::find(only, std::string_view(name)) != only.end())
      s.fragments.emplace(name, echo(name, args));
  return s;
}

// Builds one video asset per length, named v1, v2 and so on, each with a single window w1 that
// spans the whole asset. The asset count and the window lengths are thus both set by the argument
// list, and an empty list gives an empty catalog.
creative::PlanCatalog catalog_with(std::initializer_list<std::int64_t> window_lengths_us) {
  creative::PlanCatalog c;
  int i = 0;
  for (std::int64_t len : window_lengths_us) {
    creative::CatalogAsset a;
    a.asset_id = fmt::format("v{}", ++i);
    a.kind = zo_contracts::MediaKind::video;
    a.duration_us = len;
    creative::CatalogWindow w;
    w.id = "w1";
    w.range = {0, len};
    a.windows.push_back(std::move(w));
    c.assets.push_back(std::move(a));
  }
  return c;
}

// Two usable assets and two missing ones, which the opening reports as available=2 missing=2
// followed by one line per missing item.
creative::PlanCatalog small_catalog() {
  creative::PlanCatalog c = catalog_with({4'000'000, 6'000'000});
  c.missing.push_back({"m1", "night.mov", "尚未理解"});
  c.missing.push_back({"m2", "sea.mov", "原片缺失或已变化"});
  return c;
}

creative::PlanRequirement requirement(std::string id, std::string text, std::string edit_plan, bool active = true) {
  creative::PlanRequirement r;
  r.id = std::move(id);
  r.text = std::move(text);
  r.edit_plan = std::move(edit_plan);
  r.active = active;
  return r;
}

// Puts success and failure into one string so that a single comparison covers both, and a mismatch
// prints the error instead of only "false". The "ok: " prefix keeps an empty text distinguishable
// from an error.
std::string error_of(const zo_contracts::Result<std::string>& r) {
  return r ? "ok: " + *r : fmt::format("{} {}", r.error().code, r.error().message);
}

TEST(PlannerOpeningTest, IntentOnlyUsesOnlyItsFragments) {
  // Every other fragment is left out of the skill: branches that do not apply are never looked up.
  const Skill skill = echo_skill({"opening.intent", "opening.material", "opening.missing_item", "opening.start"});
  AgentInput input;
  // The text starts with an ordinary space and an ideographic space (U+3000) and ends in a
  // newline; trimming has to remove all three.
  input.brief.intent = " \u3000海边两日游\n";
  // History and feedback made of whitespace count as absent. Their fragments are not in this
  // skill, so treating them as present would fail the whole message.
  input.history = "  \n";
  input.brief.feedback = "   ";
  const auto text = texts::opening(skill, input, small_catalog(), nullptr, {}, std::nullopt);
  EXPECT_EQ(error_of(text),
            "ok: [opening.intent intent=海边两日游][opening.material available=2 missing=2]"
            "[opening.missing_item name=night.mov reason=尚未理解][opening.missing_item name=sea.mov reason=原片缺失或已变化]"
            "[opening.start]");
}

// Sets nearly every optional part of a brief without a fixed script, so the expected string pins
// the order of the fragments as well as their values. A new part of the opening has to be placed
// in this sequence.
TEST(PlannerOpeningTest, FullBriefInOrder) {
  AgentInput input;
  creative::CreativeBrief& b = input.brief;
  b.intent = "拍海边";
  // 95.4 s is written as whole seconds, 95.
  b.target_duration_us = 95'400'000;
  b.story_kind = creative::StoryKind::daily;
  b.aspect = creative::AspectChoice::portrait;
  b.audio_mode = creative::AudioMode::narration;
  b.allow_external_material = true;
  b.clarifications = {{" 多长？ ", " 一分半 "}, {"谁出镜", "我"}};
  b.feedback = "  多一些人物 ";
  // r2 is inactive and must not appear in the text. The padding and newline around the texts of r1
  // are trimmed.
  b.requirements = std::vector<creative::PlanRequirement>{
      requirement("r1", " 少用航拍 ", " 换成地面镜头\n"),
      requirement("r2", "旧的", "不再有效", false),
  };
  PreviousPlan previous;
  previous.script.title = "旧版";
  creative::BeatFill picked;
  picked.beat_id = "b1";
  picked.slot = 2;
  // The pick is found by matching the recommended id against the candidates: c1 leads to asset a7
  // and window w3.
  picked.recommended = "c1";
  creative::BeatCandidate candidate;
  candidate.id = "c1";
  candidate.asset_id = "a7";
  candidate.window_id = "w3";
  picked.candidates.push_back(candidate);
  // With no candidate and no recommendation, this fill takes the "none" fragment, and its
  // untouched slot prints as 0.
  creative::BeatFill unpicked;
  unpicked.beat_id = "b2";
  previous.fills = {picked, unpicked};
  input.previous_plan = previous;
  json::Value draft_script = json::Value::object();
  // The title is set before the beats, but the expected text lists beats first: the draft is
  // written with its keys in sorted order.
  draft_script.set("title", json::Value("草稿"));
  draft_script.set("beats", json::Value::array());
  input.draft = ScriptDraft{draft_script, "缺少 story"};
  // Kept with its surrounding whitespace in the expected text, unlike the intent and the feedback.
  // Trimming decides only whether history is shown, not what is shown.
  input.history = " 第一版 \n";
  // The guide reaches the message as JSON with guide, kind and project_context. The version is
  // left out, and the unset context is written as null.
  StoryGuide guide;
  guide.kind = creative::StoryKind::daily;
  guide.guide = "按时间讲";
  guide.version = "g1";
  // The numbers are printed without trailing zeros, so 50.0 becomes 50 while 1.25 keeps both
  // decimals.
  const zo_contracts::SpeedConfig speed{0.9, 1.25, 0.5, 0.8, 50.0};

  const auto text = texts::opening(echo_skill(), input, catalog_with({}), &guide, {}, speed);
  // Written with the same serializer as the message, so this test checks where the script goes and
  // does not fix its JSON layout.
  const std::string previous_json = zo_contracts::to_json(previous.script).value();
  // This is a format string: the braces that belong to JSON are doubled, and the single {} takes
  // the previous script. A fragment used as a value, such as the aspect label, is rendered first
  // and then nested inside the outer one.
  EXPECT_EQ(error_of(text),
            fmt::format("ok: [opening.intent intent=拍海边][opening.target seconds=95]"
                        "[opening.kind label=生活记录 key=daily][opening.aspect label=[opening.aspect_portrait]]"
                        "[opening.audio_mode label=[opening.audio_narration]][opening.external_allowed]"
                        "[speed.on fill_min=0.9 fill_max=1.25 slow_min=0.5 slow_max=0.8 fps=50]"
                        "[opening.clarifications][opening.clarification question=多长？ answer=一分半]"
                        "[opening.clarification question=谁出镜 answer=我][opening.feedback feedback=多一些人物]"
                        "[requirements.earlier][requirements.earlier_item id=r1 text=少用航拍 edit_plan=换成地面镜头]"
                        "[requirements.integrate][opening.previous_script script={}]"
                        "[opening.previous_picks picks=[opening.previous_pick beat=b1 slot=2 asset=a7 window=w3]；"
                        "[opening.previous_pick_none beat=b2 slot=0]]"
                        "[opening.draft problems=缺少 story script={{\"beats\":[],\"title\":\"草稿\"}}]"
                        "[opening.history history= 第一版 \n][opening.material available=0 missing=0]"
                        "[opening.preset_guide guide={{\"guide\":\"按时间讲\",\"kind\":\"daily\",\"project_context\":null}}]"
                        "[opening.start]",
                        previous_json));
}

// The closing "integrate" fragment depends on there being something to integrate: feedback that is
// not blank, or at least one active requirement. The "earlier" heading needs an active
// requirement, so feedback alone does not bring it in. With neither, the part is an empty text and
// not an error.
TEST(PlannerOpeningTest, RequirementsPart) {
  const creative::PlanRequirement active = requirement("r1", "a", "b");
  const creative::PlanRequirement inactive = requirement("r2", "c", "d", false);
  struct Case {
    const char* name;
    std::optional<std::string> feedback;
    std::optional<std::vector<creative::PlanRequirement>> requirements;
    const char* expected;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, ""},
      {"blank feedback, inactive only", "  \t", std::vector{inactive}, ""},
      {"feedback only", "换音乐", std::nullopt, "[requirements.integrate]"},
      {"active, blank feedback", " ", std::vector{inactive, active},
       "[requirements.earlier][requirements.earlier_item id=r1 text=a edit_plan=b][requirements.integrate]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    creative::CreativeBrief brief;
    brief.feedback = c.feedback;
    brief.requirements = c.requirements;
    EXPECT_EQ(error_of(texts::requirements(echo_skill(), brief)), std::string("ok: ") + c.expected);
  }
}

creative::CreativeScript fixed_script() {
  creative::CreativeScript s;
  // The explicit first pair fixes the element type, and the other braced entries convert to it.
  for (const auto& [id, us] : {std::pair{"b1", 4'000'000}, {"b2", 6'250'000}, {"b3", 3'000'000}}) {
    creative::ScriptBeat beat;
    beat.id = id;
    beat.target_duration_us = us;
    s.beats.push_back(beat);
  }
  return s;
}

// With a fixed script the opening takes another ending: the script, the beats still open, then the
// optional cut plan and style. The usual "start" fragment is absent from every expected text here.
TEST(PlannerOpeningTest, FixedScriptParts) {
  creative::CutPlan plan;
  plan.shot_min_us = 1'500'000;
  // 4.04 s is printed with one decimal, as 4.0.
  plan.shot_max_us = 4'040'000;
  StyleDef style;
  style.id = "calm";
  style.name = "舒缓";
  // The version line is part of the body and is expected unchanged in the guidance.
  style.body = "<!-- version: 1 -->\n慢慢来";
  const std::vector<StyleDef> styles = {style};
  // b2 already has a kept fill, so it is missing both from the list of open beats (b1、b3) and from
  // the per-beat durations of the cut plan.
  creative::BeatFill kept;
  kept.beat_id = "b2";

  struct Case {
    const char* name;
    bool resumed;
    bool cut_plan;
    // Style ids are matched exactly: "Calm" does not find "calm", and the style part is then
    // skipped without an error.
    const char* style_id;  // nullptr: no style
    std::string tail;      // after "[opening.fixed_script …]"
  };
  const Case cases[] = {
      {"edited, bare", false, false, nullptr, ""},
      {"resumed, cut plan, style", true, true, "calm",
       "[opening.fixed_cut_plan shot_min=1.5 shot_max=4.0 beats=[opening.fixed_cut_plan_beat id=b1 seconds=4.0]；"
       "[opening.fixed_cut_plan_beat id=b3 seconds=3.0]]"
       "[opening.fixed_style_with_plan name=舒缓 guidance=<!-- version: 1 -->\n慢慢来]"},
      {"style without plan", false, false, "calm",
       "[opening.fixed_style_without_plan name=舒缓 guidance=<!-- version: 1 -->\n慢慢来]"},
      {"unknown style", false, true, "Calm",
       "[opening.fixed_cut_plan shot_min=1.5 shot_max=4.0 beats=[opening.fixed_cut_plan_beat id=b1 seconds=4.0]；"
       "[opening.fixed_cut_plan_beat id=b3 seconds=3.0]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentInput input;
    input.resumed = c.resumed;
    input.kept_fills = {kept};
    creative::CreativeScript script = fixed_script();
    // The plan has no beat entries of its own. The seconds shown for b1 and b3 are the target
    // durations in the script. Its presence also selects between the two style fragments.
    if (c.cut_plan) script.cut_plan = plan;
    if (c.style_id) {
      // The optional has to be engaged before its id can be assigned.
      script.style.emplace();
      script.style->id = c.style_id;
    }
    input.fixed_script = script;
    const auto text = texts::opening(echo_skill(), input, catalog_with({}), nullptr, styles, std::nullopt);
    EXPECT_EQ(error_of(text),
              fmt::format("ok: [opening.intent intent=][opening.material available=0 missing=0]"
                          "[opening.fixed_script who=[opening.fixed_{}] script={} beats=b1、b3]{}",
                          c.resumed ? "resumed" : "edited", zo_contracts::to_json(script).value(), c.tail));
  }
}

// Rendering is all or nothing: one unusable fragment turns the whole opening into an error, and no
// partial text comes back. The error names the fragment, and for a placeholder also the missing
// value, so that the skill can be corrected.
TEST(PlannerOpeningTest, MissingFragmentOrArgumentFailsTheMessage) {
  AgentInput input;
  // Choosing an aspect is what makes the opening look up the label fragment that is removed below.
  input.brief.aspect = creative::AspectChoice::landscape;
  Skill no_label = echo_skill();
  no_label.fragments.erase("opening.aspect_landscape");
  EXPECT_EQ(error_of(texts::opening(no_label, input, catalog_with({}), nullptr, {}, std::nullopt)),
            "skill_invalid skill creative-planning v2 里没有片段 opening.aspect_landscape");

  Skill extra_placeholder = echo_skill();
  // The opening passes no value called tools, so the placeholder cannot be filled. Leaving it in
  // the text is not accepted.
  extra_placeholder.fragments["opening.start"] = "{tools} 开始";
  EXPECT_EQ(error_of(texts::opening(extra_placeholder, input, catalog_with({}), nullptr, {}, std::nullopt)),
            "skill_invalid 片段 opening.start 缺少 {tools} 的值");
}

bgm::BriefBgm timed_music() {
  bgm::BriefBgm m;
  m.title = "海风";
  // The length shown is out minus in: 66.349 - 1.0 = 65.349 s, printed as 1:05.3.
  m.in_us = 1'000'000;
  m.out_us = 66'349'000;
  m.topics = {"夏天", "海边"};
  m.bpm = 120.4;
  m.brightness = "dark";
  // The first section starts before zero and is shown from 0:00.0. "loud" is neither low nor high,
  // so it falls back to the medium level.
  m.energy = {{-2'000'000, 30'000'000, "low", 0.0}, {30'000'000, 65'349'000, "loud", 0.0}};
  // The line is expected at 0:01.0 to 0:04.0, so lyric times are printed as stored and not shifted
  // by in_us.
  m.lyrics = bgm::Lyrics{bgm::LyricsFormat::lrc, {{1'000'000, 4'000'000, "浪花"}}};
  return m;
}

// The tempo is rounded from 120.4 to 120. Tempo and brightness are joined into a single "facts"
// fragment, while the energy sections are separated by a full-width semicolon.
TEST(PlannerSongTest, TimedLyricsAndFreeCuts) {
  EXPECT_EQ(error_of(texts::song(echo_skill(), timed_music())),
            "ok: [song.head title=海风 length=1:05.3][song.topics topics=夏天、海边]"
            "[song.facts facts=[song.bpm bpm=120]，[song.brightness tone=[song.tone_dark]]]"
            "[song.energy parts=[song.energy_part start=0:00.0 end=0:30.0 level=[song.level_low]]；"
            "[song.energy_part start=0:30.0 end=1:05.3 level=[song.level_medium]]]"
            "[song.lyrics_timed][song.lyrics_timed_line start=0:01.0 end=0:04.0 text=浪花]"
            "[song.total length=1:05.3 how=[song.total_free]][song.no_cues][song.tone]");
}

// Absent data is handled in two ways. Missing topics have a fragment of their own, while missing
// tempo, brightness and energy simply leave their parts out. An empty title still prints the
// heading, with nothing after "title=".
TEST(PlannerSongTest, BareMusicWithPlainLyrics) {
  bgm::BriefBgm m;
  m.out_us = 10'000'000;
  // Plain lyrics have no usable times, so the zeros are not printed and another line fragment is
  // used.
  m.lyrics = bgm::Lyrics{bgm::LyricsFormat::plain, {{0, 0, "一"}, {0, 0, "二"}}};
  EXPECT_EQ(error_of(texts::song(echo_skill(), m)),
            "ok: [song.head title= length=0:10.0][song.no_topics][song.lyrics_plain]"
            "[song.lyrics_plain_line text=一][song.lyrics_plain_line text=二]"
            "[song.total length=0:10.0 how=[song.total_free]][song.no_cues][song.tone]");
}

// Beats every 2 s: all usable at the 1.5 s spacing.
bgm::BriefBgm beat_music(int cue_count) {
  bgm::BriefBgm m;
  m.plan_on_cues = true;
  // The music ends one interval after the last cue. For 80 cues that is 81 × 2 s = 162 s, with the
  // last cue at 160 s.
  m.out_us = static_cast<std::int64_t>(cue_count + 1) * 2'000'000;
  for (int i = 1; i <= cue_count; ++i) m.cues.push_back({static_cast<std::int64_t>(i) * 2'000'000, 1.0});
  return m;
}

// Runs on both sides of the limit: 80 cues are listed in full, while 81 are reported as count=81
// but still listed only up to the 80th, with the "more" fragment added.
TEST(PlannerSongTest, CueListStopsAtEighty) {
  for (const int count : {80, 81}) {
    SCOPED_TRACE(count);
    // A new copy per round, because the round with 80 cues removes a fragment that the round with
    // 81 needs.
    Skill skill = echo_skill();
    // "song.cues_more" is looked up only when it is used.
    if (count == 80) skill.fragments.erase("song.cues_more");
    const auto text = texts::song(skill, beat_music(count));
    ASSERT_TRUE(text) << text.error().message;
    std::vector<std::string> listed;
    // The bound stays at 80 in both rounds, since that is the longest list the message may
    // contain.
    for (int i = 1; i <= 80; ++i) listed.push_back(clock_text(static_cast<std::int64_t>(i) * 2'000'000));
    const std::string cues =
        fmt::format("[song.cues intro=[song.cues_intro kind=[song.cue_beats]] count={} more={} cues={}]", count,
                    count == 81 ? "[song.cues_more]" : "", fmt::join(listed, "、"));
    EXPECT_NE(text->find(cues), std::string::npos) << *text;
    EXPECT_NE(text->find("how=[song.total_on_cues]"), std::string::npos);
  }
}

TEST(PlannerGridTest, StepsSectionsTimesAndShares) {
  bgm::BriefBgm m;
  m.plan_on_cues = true;
  // Cues at 3, 6 and 9 s in 12 s of music give a 3 s step and a grid of four. The end of the music
  // counts as the fourth grid time although no cue lies there.
  m.out_us = 12'000'000;
  m.cues = {{3'000'000, 1.0}, {6'000'000, 1.0}, {9'000'000, 1.0}};
  // From 0 (step 1); ending on a grid time (the step that ends there); past the grid (the last step).
  m.energy = {{0, 6'000'000, "low", 0.0}, {6'000'000, 12'000'000, "high", 0.0}, {12'000'000, 13'000'000, "x", 0.0}};
  // Windows of 3, 6, 10 and 11.9 s against steps of 3 s (each share counts from k·3 − 0.05 s).
  const auto text = texts::grid(echo_skill(), m, catalog_with({3'000'000, 6'000'000, 10'000'000, 11'900'000}));
  // The lower bounds for the shares are 2.95, 5.95, 8.95 and 11.95 s. All four windows reach the
  // first, three the second and two the third, giving 100, 75 and 50. The 11.9 s window just
  // misses the last, so share4 is 0. The third energy section is pinned to step 4 but keeps its
  // own clock times.
  EXPECT_EQ(error_of(text),
            "ok: [song.grid total=4 step=3.00 two_steps=6.00 three_steps=9.00 "
            "sections=[song.grid_section from=1 to=2 start=0:00.0 end=0:06.0 level=[song.level_low]]；"
            "[song.grid_section from=3 to=4 start=0:06.0 end=0:12.0 level=[song.level_high]]；"
            "[song.grid_section from=4 to=4 start=0:12.0 end=0:13.0 level=[song.level_medium]] "
            "times=[song.grid_time step=1 time=0:03.0] [song.grid_time step=2 time=0:06.0] "
            "[song.grid_time step=3 time=0:09.0] [song.grid_time step=4 time=0:12.0] "
            "share1=100 share2=75 share3=50 share4=0]");
}

TEST(PlannerGridTest, GridTimesAndEmptyCases) {
  // A span of 59.96 s ends on a grid time written 1:00.0; no windows give shares of 0.
  bgm::BriefBgm m;
  m.plan_on_cues = true;
  // The steps come from the cues at 20 and 40 s, so the third one ends at the end of the music.
  // Rounded to a tenth, 59.96 s must carry over into the minutes and not be written as 0:60.0.
  m.out_us = 59'960'000;
  m.cues = {{20'000'000, 1.0}, {40'000'000, 1.0}};
  const auto text = texts::grid(echo_skill(), m, catalog_with({}));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->find("[song.grid_time step=3 time=1:00.0]"), std::string::npos) << *text;
  // An empty catalog must not lead to a division by its window count.
  EXPECT_NE(text->find("share1=0 share2=0 share3=0 share4=0"), std::string::npos) << *text;

  struct Case {
    const char* name;
    bgm::BriefBgm music;
  };
  // Each copy changes one thing from music that does produce a grid, so either condition by itself
  // has to be enough to suppress it.
  bgm::BriefBgm free = m;
  free.plan_on_cues = false;
  bgm::BriefBgm no_cue = m;
  no_cue.cues.clear();
  for (const Case& c : {Case{"not on cues", free}, Case{"no usable cue", no_cue}}) {
    SCOPED_TRACE(c.name);
    // Nothing is rendered: even a skill without fragments gives the empty text.
    EXPECT_EQ(error_of(texts::grid(Skill{}, c.music, catalog_with({3'000'000}))), "ok: ");
  }
}

TEST(PlannerOpeningTest, MusicPartsFollowTheAudioChoices) {
  AgentInput input;
  input.brief.bgm = timed_music();
  // timed_music on its own is free of cues. Both the flag and usable cues are needed for the grid
  // to appear in the opening.
  input.brief.bgm->plan_on_cues = true;
  input.brief.bgm->cues = {{20'000'000, 1.0}, {40'000'000, 1.0}};
  const Skill skill = echo_skill();
  const auto text = texts::opening(skill, input, catalog_with({}), nullptr, {}, std::nullopt);
  ASSERT_TRUE(text) << text.error().message;
  // The expected parts come from the same functions the opening relies on, so this test fixes only
  // their place: after the intent and before the material, with the song ahead of the grid. Their
  // content is covered by the song and grid tests.
  const std::string song = texts::song(skill, *input.brief.bgm).value();
  const std::string grid = texts::grid(skill, *input.brief.bgm, catalog_with({})).value();
  // Without this check an opening that left out the grid would still compare equal if the grid
  // were empty.
  ASSERT_FALSE(grid.empty());
  EXPECT_EQ(*text, "[opening.intent intent=]" + song + grid + "[opening.material available=0 missing=0][opening.start]");
}

}  // namespace
}  // namespace zo_creative_agent::second
