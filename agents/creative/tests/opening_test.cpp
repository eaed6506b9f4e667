// The opening message: clock texts, the golden text of a plain and of a full first run, the
// conditions of each section, and the work order of a fill-only run.

#include "zo_creative_agent/first/opening.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zo_contracts/json/record.hpp"
#include "zo_creative_agent/clock_text.hpp"
#include "zo_creative_agent/story_guide.hpp"

namespace zo_creative_agent {
namespace {

namespace creative = zo_contracts::creative;
namespace bgm = zo_contracts::bgm;
namespace json = zo_contracts::json;

// Closes the message of a first run, blank line included. A fill-only run must not contain it,
// because there the script is already settled.
constexpr std::string_view kToolOrder =
    "\n\n请先调用 get_overview 看整体（每天的天气、地点线索、高光和小事件），再调用 list_catalog 取得窗口编号，确定场景类型并读取指南，调用 list_styles 按用户需求选一个风格，写好脚本后调用 submit_script，再按段调用 submit_fill（每段按风格给出多个镜头位，用 slot 0、1、2… 编号）。";

// The two assets are left blank because the message only counts them; the missing one is listed by
// name and reason.
creative::PlanCatalog catalog() {
  creative::PlanCatalog c;
  c.assets.resize(2);
  c.missing.push_back({"m1", "night.mov", "尚未理解"});
  return c;
}

// Guide and styles are optional, so most tests pass only the input and see the message without
// those sections.
std::string message(const AgentInput& input, const StoryGuide* guide = nullptr, std::span<const StyleDef> styles = {}) {
  return opening_message(input, catalog(), guide, styles);
}

TEST(ClockTextTest, RoundsToTenths) {
  // Rounding has to happen before the split into minutes: 59.96 s becomes 60.0 s and then 1:00.0,
  // where splitting first would give 0:60.0. Halves go up, so 50'000 gives 0.1 and 49'999 gives
  // 0.0. Negative times become zero, and an hour is written as 60 minutes.
  const std::pair<std::int64_t, const char*> cases[] = {
      {95'960'000, "1:36.0"}, {59'960'000, "1:00.0"}, {-4'000'000, "0:00.0"}, {49'999, "0:00.0"},
      {50'000, "0:00.1"},     {3'599'950'000, "60:00.0"}, {605'149'999, "10:05.1"},
  };
  for (const auto& [us, text] : cases) {
    SCOPED_TRACE(us);
    EXPECT_EQ(clock_text(us), text);
  }
}

TEST(OpeningMessageTest, IntentOnly) {
  AgentInput input;
  input.brief.intent = "  海边两日游 \n";
  // The intent is trimmed at both ends, and unset fields leave neither a line nor an empty
  // heading.
  EXPECT_EQ(message(input), fmt::format("用户的创作意图：海边两日游\n\n当前可用的已理解素材 2 份；无法使用的素材 1 份。\n- night.mov（尚未理解）{}",
                                        kToolOrder));
}

bgm::BriefBgm music() {
  // The range runs from 1 s to 96.96 s, so its 95.96 s are shown as 1:36.0, and 120.4 BPM as 120.
  // The words "warm" and "loud" come out as neutral and medium. Lyric and cue times are printed as
  // they stand, without subtracting the start of the range.
  bgm::BriefBgm m;
  m.title = "海风";
  m.in_us = 1'000'000;
  m.out_us = 96'960'000;
  m.topics = {"夏天", "海边"};
  m.bpm = 120.4;
  m.brightness = "warm";
  m.energy = {{0, 30'000'000, "low", 0.0}, {30'000'000, 95'960'000, "loud", 0.0}};
  m.lyrics = bgm::Lyrics{bgm::LyricsFormat::srt, {{1'000'000, 4'000'000, "浪花"}, {4'000'000, 8'500'000, "晚风"}}};
  m.plan_on_cues = true;
  m.cue_kind = bgm::CueKind::accents;
  // Accents strongest first: 10.5 s lies too close to 10 s and is thinned out.
  m.cues = {{10'000'000, 1.0}, {10'500'000, 0.5}, {30'000'000, 0.8}};
  return m;
}

TEST(OpeningMessageTest, FullFirstRun) {
  AgentInput input;
  creative::CreativeBrief& b = input.brief;
  b.intent = "拍一支海边的片子";
  // Shown as about 61 seconds; the target length is given in whole seconds, unlike the tenths used
  // for clock texts.
  b.target_duration_us = 61'400'000;
  b.story_kind = creative::StoryKind::event;
  b.aspect = creative::AspectChoice::portrait;
  b.audio_mode = creative::AudioMode::live_with_bgm;
  b.allow_external_material = false;
  b.bgm = music();
  b.clarifications = {{" 多长？ ", " 一分半 "}};
  b.feedback = "  多一些人物  ";
  // r2 is inactive and must not appear in the list. The spaces around r1's texts are trimmed.
  b.requirements = std::vector<creative::PlanRequirement>{
      {"r1", " 节奏快 ", " 缩短镜头 ", {}, {}, "", true},
      {"r2", "旧需求", "旧方案", {}, {}, "", false},
  };
  creative::CreativeScript previous;
  previous.title = "上一版";
  creative::BeatCandidate c1;
  c1.id = "c1";
  c1.asset_id = "a1";
  c1.window_id = "w1";
  // A slot with a recommendation is printed as beat#slot followed by asset/window, here
  // b1#0：a1/w1. The next one has no candidates and is reported as having no usable material.
  creative::BeatFill picked{"b1", 0, "c1", {c1}, std::nullopt, std::nullopt};
  creative::BeatFill empty{"b2", 1, std::nullopt, {}, std::nullopt, std::nullopt};
  input.previous_plan = PreviousPlan{previous, {picked, empty}};
  input.draft = ScriptDraft{json::parse_value(R"({"beats":[],"title":"草稿"})").value(), "缺少段落"};
  // The history is inserted with its leading spaces and final newline intact, although blankness
  // decides whether the section appears at all.
  input.history = "  第一版：海边\n";
  // The guide's own kind is printed, so "daily" appears here while the brief asks for event. Its
  // version, "9", is not part of the message.
  StoryGuide guide{creative::StoryKind::daily, "看人物", "9", json::parse_value(R"({"people":2})").value()};

  const std::string expected =
      "用户的创作意图：拍一支海边的片子\n"
      "目标成片时长：约 61 秒\n"
      "用户指定的场景类型：活动集锦（event）\n"
      "用户指定的画幅：竖屏（portrait）\n"
      "素材目录里每份素材标了 orientation。横屏素材放进竖屏（portrait）成片会被裁切或留黑边：推荐项尽量只用画幅一致的素材，除非这个镜头位实在没有别的可用素材（这时 fit 写 weak，并在 reason 里说明）。\n"
      "用户指定的音频模式：现场声＋BGM（live_with_bgm）\n"
      "用户不希望使用外部素材。\n"
      "\n背景音乐：《海风》，成片使用其中 1:36.0 的区间，成片时长就是这个区间的长度。\n"
      "用户随链接给出的话题（只用来定音乐的调性：气质、冷暖、节奏感；它不是这趟旅行去过的地方，也不是成片里一定有的画面，标题、各段目的和画面需求只能写素材概览里确有的内容）：夏天、海边\n"
      "本机分析：速度约 120 BPM，音色中性。\n"
      "响度分段（相对本曲）：0:00.0–0:30.0 弱；0:30.0–1:36.0 中。\n"
      "歌词（时间是相对成片开头的位置）：\n[0:01.0–0:04.0] 浪花\n[0:04.0–0:08.5] 晚风\n"
      "成片所有镜头的总时长要接近这个区间的长度（1:36.0）：这是需要满足的硬条件，请在提交每段前累加核对。镜头数由总长和每个镜头的长度决定（风格的目标镜头长度只是参考），镜头多了就相应缩短镜头，不要让总长超出。系统落轨时会把总长强制调到区间长度（镜头按同一比例缩短或拉长，镜头太多时去掉最后几个），调得越多镜头越偏离风格的要求。\n"
      "用户选择了基于音频卡点规划（重音点），这是硬约束：成片里每个镜头切换都要落在卡点上。系统会把间隔过短（约 1.5 秒以内）的卡点抽稀，并在落轨时把每个切点吸附到最近的卡点、把整段成片对齐到区间终点，所以你要做的是让每个镜头的长度接近相邻卡点之间的间隔，并让各段时长之和等于区间长度。风格里的镜头最短、最长、目标长度在这种情况下只是参考，镜头长短以卡点间隔为准，不必为了风格的数字去凑；需要更多镜头、更快的节奏时，直接缩短镜头、让相邻卡点各切一次。"
      "参考卡点（约 1.5 秒以上的间隔，共 2 个）：0:10.0、0:30.0\n"
      "提交脚本时必须写 tone：description 写这首音乐的调性，source 写 user_topic（采用了用户给的话题）、model_search（你联网查到的）或 local（只凭本机数据和歌词），references 写联网查到的来源（没有就留空）；有歌词时 lyrics_imagery 写歌词的意境，以及哪几段画面在呼应它。\n"
      "用户对追问的回答：\n- 问：多长？ 答：一分半\n"
      "用户对上一版方案的意见：多一些人物\n"
      "\n上一版方案是按下面这些需求（已整合）编辑的：\n- [r1] 节奏快\n  编辑方案：缩短镜头\n";
  // Kept in a named variable because the views taken below point into it. The message is checked
  // in three parts: an exact beginning, a loosely checked instruction, and an exact end.
  const std::string text = message(input, &guide);
  ASSERT_TRUE(text.starts_with(expected)) << text;
  std::string_view rest = std::string_view(text).substr(expected.size());
  ASSERT_TRUE(rest.starts_with("\n提交脚本时，把之前的需求和用户本轮的新意见整合起来：\n")) << rest;
  // The previous script is serialised by the same function the message relies on, so new script
  // fields do not break this test.
  const std::string tail =
      fmt::format("\n上一版脚本（不需要改的段落请保持同样的 id 和内容，系统会保留它们的素材）：\n{}\n", zo_contracts::to_json(previous).value()) +
      "上一版各段推荐的素材：b1#0：a1/w1；b2#1：无可用素材\n"
      "\n上一次规划在写脚本时被退回的次数用完而中断。你当时最后提交的脚本草稿，和它没有解决的问题如下；可以在它的基础上改好后重新提交，也可以重写：\n"
      "问题：缺少段落\n草稿：{\"beats\":[],\"title\":\"草稿\"}\n"
      "\n本工程此前的创作记录（仅供参考）：\n  第一版：海边\n\n"
      "\n当前可用的已理解素材 2 份；无法使用的素材 1 份。\n- night.mov（尚未理解）"
      "\n\n场景指南与本工程辅助信息：\n{\"guide\":\"看人物\",\"kind\":\"daily\",\"project_context\":{\"people\":2}}" +
      std::string(kToolOrder);
  const std::size_t at = rest.find("\n上一版脚本");
  ASSERT_NE(at, std::string_view::npos);
  // The integration instruction: four numbered points and a closing line.
  std::string_view instruction = rest.substr(0, at);
  // Only the numbering and the field names the model must use are required, which leaves the
  // wording around them free to change.
  for (const char* point : {"\n1. ", "\n2. ", "\n3. ", "\n4. ", "merged_from", "affected_beats", "[\"all\"]",
                            "requirements_note", "revision_summary"})
    EXPECT_NE(instruction.find(point), std::string_view::npos) << point;
  EXPECT_EQ(rest.substr(at), tail);
}

// One run's brief changed by `change`; the rows say what the message must and must not hold.
TEST(OpeningMessageTest, SectionConditions) {
  struct Case {
    const char* name;
    std::function<void(AgentInput&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Starts from the complete music brief, so a row states only what differs. The inner lambda
  // captures f by value because it outlives this call.
  auto with_music = [](std::function<void(bgm::BriefBgm&)> f) {
    return [f](AgentInput& in) {
      bgm::BriefBgm m = music();
      f(m);
      in.brief.bgm = m;
    };
  };
  // Cues 2 s apart are wide enough to escape the thinning, so the count in the message equals the
  // count given. The range ends one step after the last cue, keeping them all inside. The 80th cue
  // falls at 160 s, or 2:40.0, and the 81st at 2:42.0, which the limit of 80 must leave out.
  auto cues_every_2s = [](int count) {
    return [count](bgm::BriefBgm& m) {
      m.in_us = 0;
      m.cue_kind = bgm::CueKind::beats;
      m.cues.clear();
      for (int i = 1; i <= count; ++i) m.cues.push_back({i * 2'000'000, 1.0});
      m.out_us = (count + 1) * 2'000'000;
    };
  };
  // Where an expected text spans a line break, it also proves that nothing stands between the two
  // sections. The integration instruction needs either feedback that is not blank or an active
  // requirement; one of them is enough. A range whose end lies before its start is shown as
  // 0:00.0, not as a negative length.
  const Case cases[] = {
      {"landscape", [](AgentInput& in) { in.brief.aspect = creative::AspectChoice::landscape; },
       {"用户指定的画幅：横屏（landscape）\n素材目录里每份素材标了 orientation。竖屏素材放进横屏（landscape）成片"}, {}},
      {"external allowed", [](AgentInput& in) { in.brief.allow_external_material = true; },
       {"用户允许在必要缺口处使用外部素材。\n"}, {"用户不希望使用外部素材"}},
      {"no external choice", [](AgentInput&) {}, {}, {"外部素材"}},
      {"song without topics", with_music([](bgm::BriefBgm& m) { m.topics.clear(); }),
       {"用户没有给出主题。可以用联网搜索的手段查这首音乐的调性和风格；如果你没有联网搜索的能力，就按本机数据和歌词自行判断，不要报错。\n"},
       {"用户随链接给出的话题"}},
      {"no analysis notes", with_music([](bgm::BriefBgm& m) { m.bpm.reset(); m.brightness.clear(); m.energy.clear(); }),
       {}, {"本机分析", "响度分段"}},
      {"bright, dark", with_music([](bgm::BriefBgm& m) { m.bpm.reset(); m.brightness = "bright"; }), {"本机分析：音色偏亮。\n"}, {}},
      {"dark", with_music([](bgm::BriefBgm& m) { m.brightness = "dark"; }), {"，音色偏暗。\n"}, {}},
      {"reversed range", with_music([](bgm::BriefBgm& m) { m.out_us = 0; }), {"成片使用其中 0:00.0 的区间"}, {}},
      {"plain lyrics", with_music([](bgm::BriefBgm& m) { m.lyrics->format = bgm::LyricsFormat::plain; }),
       {"歌词（没有时间，按顺序）：\n浪花\n晚风\n成片所有镜头"}, {"[0:01.0"}},
      {"no lyrics", with_music([](bgm::BriefBgm& m) { m.lyrics.reset(); }), {"用户没有提供歌词。\n成片所有镜头"}, {}},
      {"not on cues", with_music([](bgm::BriefBgm& m) { m.plan_on_cues = false; }),
       {"用户没有选择基于卡点规划：切点不受音乐约束，只按音乐的调性和歌词的意境规划主题和画面。\n提交脚本时必须写 tone"},
       {"参考卡点"}},
      {"81 cues", with_music(cues_every_2s(81)),
       {"用户选择了基于音频卡点规划（节拍点）", "共 81 个，只列前 80 个）：0:02.0、0:04.0、", "、2:40.0\n"}, {"2:42.0"}},
      {"80 cues", with_music(cues_every_2s(80)), {"共 80 个）：0:02.0、", "、2:40.0\n"}, {"只列前"}},
      {"blank feedback", [](AgentInput& in) { in.brief.feedback = " \n "; }, {},
       {"用户对上一版方案的意见", "整合起来"}},
      {"only inactive requirements",
       [](AgentInput& in) { in.brief.requirements = std::vector<creative::PlanRequirement>{{"r2", "旧", "旧", {}, {}, "", false}}; },
       {}, {"上一版方案是按", "整合起来"}},
      {"active requirement without feedback",
       [](AgentInput& in) { in.brief.requirements = std::vector<creative::PlanRequirement>{{"r1", "快", "短", {}, {}, "", true}}; },
       {"- [r1] 快\n  编辑方案：短\n\n提交脚本时，把之前的需求和用户本轮的新意见整合起来：\n"}, {"用户对上一版方案的意见"}},
      {"feedback without requirements", [](AgentInput& in) { in.brief.feedback = "换首歌"; },
       {"用户对上一版方案的意见：换首歌\n\n提交脚本时，把之前的需求"}, {"上一版方案是按"}},
      {"blank history", [](AgentInput& in) { in.history = " \n\t"; }, {}, {"创作记录"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentInput input;
    input.brief.intent = "海边";
    // Applied after the intent is set, so a row could replace that as well.
    c.change(input);
    const std::string text = message(input);
    for (const std::string& s : c.present) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const std::string& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

creative::CreativeScript fixed_script() {
  creative::CreativeScript s;
  s.beats.resize(3);
  s.beats[0].id = "b1";
  s.beats[1].id = "b2";
  s.beats[1].target_duration_us = 6'240'000;
  s.beats[2].id = "b3";
  s.beats[2].target_duration_us = 12'000'000;
  return s;
}

TEST(OpeningMessageTest, FillOnlyWorkOrder) {
  std::vector<StyleDef> styles{{"calm", "舒缓", "慢", {}, "1", "<!-- version: 1 -->\n慢慢来\n"}};
  creative::CutPlan cut;
  cut.shot_min_us = 1'500'000;
  cut.shot_max_us = 4'000'000;
  creative::ScriptStyle calm{"calm", "", {}, std::nullopt};
  // No style with this id is passed in, so the message must leave out the style section and go on
  // without an error.
  creative::ScriptStyle unknown{"wild", "", {}, std::nullopt};
  const std::string work =
      "只需为这些段填素材并调用 submit_fill：b2、b3。其他段已有素材。";
  const std::string cut_text =
      "\n\n这份脚本的剪辑规格（cut_plan）：每个镜头 1.5–4.0 秒；各段推荐项的时长合计要接近该段目标时长。每段用几个镜头由你按素材定，系统逐段核对时长，不符的段会退回并告诉你差多少。要填的段：b2：目标 6.2 秒；b3：目标 12.0 秒。";
  const std::string style_plain =
      "\n\n这份脚本用的风格是「舒缓」，数字以脚本里的 style.params 为参考（建议每个镜头位的推荐项落在 shot_min_us 到 shot_max_us 之间；一段的镜头位数约等于该段目标时长除以 shot_target_us。这只是风格的建议，用户要求、音乐卡点和成片总时长优先）。风格指导：\n<!-- version: 1 -->\n慢慢来\n";
  // With a cut plan the style's numbers step back, and the text points to the plan "above". The
  // cut section must therefore come before the style section, as cut_text + style_cut puts it.
  const std::string style_cut =
      "\n\n这份脚本用的风格是「舒缓」，镜头的长短以上面的 cut_plan 为准，风格的数字只是参考。风格指导：\n<!-- version: 1 -->\n慢慢来\n";
  struct Case {
    const char* name;
    bool resumed;
    std::optional<creative::CutPlan> cut_plan;
    std::optional<creative::ScriptStyle> style;
    std::string heading;
    std::string after_work;
  };
  const Case cases[] = {
      {"edited by the user", false, std::nullopt, std::nullopt, "用户已经修改并确定了脚本，不要再提交脚本", ""},
      {"resumed, with a cut plan", true, cut, std::nullopt,
       "上一次规划因为轮数或被退回次数用完而中断，它已通过的脚本和各段素材保存了下来，不要再提交脚本", cut_text},
      {"style", false, std::nullopt, calm, "用户已经修改并确定了脚本，不要再提交脚本", style_plain},
      {"style with a cut plan", false, cut, calm, "用户已经修改并确定了脚本，不要再提交脚本", cut_text + style_cut},
      {"unknown style", false, std::nullopt, unknown, "用户已经修改并确定了脚本，不要再提交脚本", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentInput input;
    input.brief.intent = "海边";
    input.resumed = c.resumed;
    creative::CreativeScript script = fixed_script();
    script.cut_plan = c.cut_plan;
    script.style = c.style;
    input.fixed_script = script;
    // An entry for the beat is enough to take b1 off the work list, even without candidates or a
    // recommendation.
    input.kept_fills.push_back({"b1", 0, std::nullopt, {}, std::nullopt, std::nullopt});
    const std::string text = message(input, nullptr, styles);
    // The script is serialised after its cut plan and style are set, so the JSON contains them
    // too. Matching the end of the message proves that nothing follows the work order and its
    // optional sections.
    const std::string tail =
        fmt::format("\n- night.mov（尚未理解）\n\n{}：\n{}\n{}{}", c.heading, zo_contracts::to_json(script).value(), work, c.after_work);
    EXPECT_TRUE(text.ends_with(tail)) << text;
    EXPECT_EQ(text.find("请先调用 get_overview"), std::string::npos);
  }
}

}  // namespace
}  // namespace zo_creative_agent
