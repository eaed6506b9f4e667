/*
 * Runs the agent loop against a scripted model: queued replies are consumed one per turn, and the
 * tool calls in them go through the loop's real handling. The tests then look at four things that
 * must agree, namely the outcome, the message list sent back to the model, the transcript with
 * timings, and the state left on the Loop. A run moves from a script phase to a fill phase and
 * ends with a finished plan, with questions for the user, or with an error. Tests that repeat runs
 * in one body must reset the model and cut the messages back to the opening before the next run.
 */
#include <gtest/gtest.h>

#include "run_fixture.hpp"
#include "zo_creative_agent/first/tool_list.hpp"

namespace zo_creative_agent::testing {
namespace {

// Compared as a complete message, so it has to match the loop's own text character by character.
constexpr std::string_view kHurry =
    "只剩最后两轮：请不要再查询，现在就提交（还没提交脚本就调用 submit_script，否则用 submit_fill "
    "一次提交所有剩下的段）。";

// These are ready-made JSON call objects; the first argument of call is the id that comes back as
// call_id in the tool message.
const std::string kGuide = call("g", "get_story_guide", R"({"kind":"travel"})");
const std::string kWindow = call("w", "get_window", R"({"asset_id":"a1","window_id":"w1"})");
const std::string kCatalog = call("c", "list_catalog");

// The items are already JSON text and are joined without quoting. The size check tells the first
// item from later ones, because out holds only the bracket until something is added; an empty list
// gives "[]".
std::string calls(std::initializer_list<std::string> list) {
  std::string out = "[";
  for (const auto& c : list) out += (out.size() > 1 ? "," : "") + c;
  return out + "]";
}

struct LoopRun : ::testing::Test {
  RunFixture f;
  ScriptedModel model;
  std::vector<json::Value> transcript;
  // The loop appends to this list, so the opening stays at index 0 and resize(1) restores the
  // starting state.
  std::vector<json::Value> messages{parse(R"({"role":"user","text":"开场"})")};

  // The options are handed over at this point, so a test may still change them after it has built
  // the Loop.
  zo_contracts::Result<AgentOutcome> run(Loop& loop) { return loop.run(f.options, model, transcript, messages); }
  // Adds to the queue without clearing it. A run that asks for more turns than were queued gets
  // the model's test_exhausted error, which reveals a loop that went on too long.
  void replies(std::initializer_list<std::string> turns) {
    for (const auto& t : turns) model.replies.emplace_back(reply(t));
  }
  // A loop already in the fill phase with the one-beat script.
  Loop fill_phase() {
    // Sets by hand what an accepted script and a get_window call would have left behind, so a test
    // can begin with submit_fill. The three fields belong together: beats_to_fill names the beat
    // of the script, and looked_at records the window that was viewed.
    Loop l(f.input, f.context());
    l.script = one_beat_script();
    l.beats_to_fill = {"b1"};
    l.looked_at = {{"a1", "w1"}};
    return l;
  }
};

TEST_F(LoopRun, GoesFromScriptToFillToAFinishedPlan) {
  // Three turns: two lookups, the script, then the fill. The phase label sent with a request
  // reflects the state before that turn's calls run, so the turn that submits the script is still
  // labelled as script work.
  replies({calls({kGuide, kWindow}), calls({call_with("s", "submit_script", value_of(one_beat_script()))}),
           calls({call_with("f", "submit_fill", value_of(one_beat_fill()))})});
  Loop loop(f.input, f.context());
  auto outcome = run(loop);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // get_if returns null when the outcome holds another alternative, so the assertion after it
  // guards the dereferences below.
  const auto* finished = std::get_if<Finished>(&*outcome);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->script, one_beat_script());
  EXPECT_EQ(finished->fill, one_beat_fill().beats);
  EXPECT_EQ(finished->guide_versions, std::vector<std::string>{"guide-v1"});
  EXPECT_EQ(model.doings, (std::vector<std::string>{"助手构思脚本", "助手构思脚本", "助手挑选镜头"}));

  const json::Value& first = model.requests.at(0);
  EXPECT_EQ(first["messages"], json::Value(json::Array{messages.front()}));
  EXPECT_EQ(first["model"], json::Value("m1"));
  EXPECT_EQ(first["provider"], json::Value("test"));
  EXPECT_EQ(first["system"], json::Value("你是剪辑助手"));
  EXPECT_EQ(first["tools"], v1_tool_specs(f.options, f.input.brief, std::nullopt));
  // The third request went out before its own assistant message and tool result were added. Of the
  // 8 final messages it therefore saw the first 6.
  EXPECT_EQ(model.requests.at(2)["messages"], json::Value(json::Array(messages.begin(), messages.end() - 2)));

  // The conversation: opening, then per turn the assistant message and its tool results.
  std::vector<std::string> roles;
  for (const auto& m : messages) roles.push_back(m["role"].as_string());
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "tool", "assistant", "tool", "assistant",
                                             "tool"}));
  // Index 1 is the first assistant message, 2 and 3 are its two tool results, 4 is the second
  // assistant message and 5 the answer to submit_script.
  EXPECT_EQ(messages[1], parse(R"({"message":{"m":"r"},"role":"assistant"})"));
  EXPECT_EQ(messages[5]["text"].as_string(),
            R"({"accepted":true,"beats_to_fill":["b1"],"durations_from_steps":[],"kept_from_previous":[],)"
            R"("restored_unmentioned":[],"style_restored":false})");
  EXPECT_EQ(messages[5]["call_id"], json::Value("s"));
  EXPECT_EQ(messages[5]["is_error"], json::Value(false));
  EXPECT_EQ(loop.looked_at, (std::set<std::pair<std::string, std::string>>{{"a1", "w1"}}));

  // The transcript holds the same tool messages with their timings, and the assistant turns.
  ASSERT_EQ(transcript.size(), messages.size() - 1);
  // The transcript leaves out the opening, so entry n matches message n + 1.
  EXPECT_EQ(transcript[0]["turn"], json::Value(0));
  EXPECT_EQ(transcript[0]["usage"], parse(R"({"in":1})"));
  // Timings differ from run to run, so only their type is checked.
  EXPECT_TRUE(transcript[0]["model_ms"].is_integer());
  json::Value tool_entry = transcript[1];
  EXPECT_TRUE(tool_entry["ms"].is_integer());
  // Without its timing the entry must equal the message exactly; the test works on a copy, so the
  // transcript itself is unchanged.
  tool_entry.erase("ms");
  EXPECT_EQ(tool_entry, messages[2]);
}

TEST_F(LoopRun, IdleTurnGetsOneNudgeNamingTheNextSubmission) {
  struct Row {
    const char* name;
    bool fill;
    const char* nudge;
  };
  const Row rows[] = {{"script phase", false, "请调用 submit_script 继续，不要只回复文字。"},
                      {"fill phase", true, "请调用 submit_fill 继续，不要只回复文字。"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The productive turn in the middle shows that the nudge is granted once per run: a tool call
    // does not earn a second one, and the later idle turn ends the run.
    model = ScriptedModel({idle(), reply(calls({kCatalog})), idle()});
    transcript.clear();
    messages.resize(1);
    Loop loop = row.fill ? fill_phase() : Loop(f.input, f.context());
    auto outcome = run(loop);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "agent_incomplete");
    EXPECT_EQ(outcome.error().message, "助手没有提交方案");
    ASSERT_EQ(model.requests.size(), 3u);
    // The nudge is the last message of the second request, so the model reads it directly after
    // its idle reply.
    EXPECT_EQ(model.requests[1]["messages"].as_array().back(),
              parse(fmt::format(R"({{"role":"user","text":"{}"}})", row.nudge)));
    // Replying with text only is not a refused submission and must not use up the refusal
    // allowance.
    EXPECT_EQ(loop.refusal_count, 0u);
  }
}

TEST_F(LoopRun, HurryComesAtTheSecondToLastTurnOfALongEnoughRun) {
  // 6 is the shortest run that gets the reminder and 5 the longest that does not; 36 covers a long
  // run.
  for (std::uint32_t turns : {36u, 6u, 5u}) {
    SCOPED_TRACE(turns);
    f.options.max_turns = turns;
    // The model keeps looking things up and never submits, so the run can only end by using up its
    // turns.
    model = ScriptedModel(std::vector<zo_contracts::Result<json::Value>>(turns, reply(calls({kCatalog}))));
    transcript.clear();
    messages.resize(1);
    Loop loop(f.input, f.context());
    auto outcome = run(loop);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "agent_incomplete");
    EXPECT_EQ(outcome.error().message, "助手在限定轮数内没有提交方案");
    ASSERT_EQ(model.requests.size(), turns);
    const json::Value hurry = parse(fmt::format(R"({{"role":"user","text":"{}"}})", kHurry));
    for (std::uint32_t i = 0; i < turns; ++i) {
      SCOPED_TRACE(i);
      const bool sent_now = model.requests[i]["messages"].as_array().back() == hurry;
      // With 6 turns the reminder closes request 4, counted from 0, leaving that turn and one
      // more. In request 5 it is no longer last, because the assistant message and tool result of
      // turn 4 follow it.
      EXPECT_EQ(sent_now, turns >= 6 && i + 2 == turns);
    }
    EXPECT_EQ(std::find(messages.begin(), messages.end(), hurry) != messages.end(), turns >= 6);
  }
}

TEST_F(LoopRun, TooManyRefusedTurnsEndTheRunWithTheLastFourReasons) {
  const json::Value bad = parse(R"({"beats":5})");
  // The expected reason comes from a separate Loop, so the test does not repeat the reader's
  // wording and the probing call leaves no trace in the loop under test.
  Loop probe(f.input, f.context());
  const std::string reason = "submit_script：" + submit_script(probe, bad).error().message;
  const std::string refused = call_with("x", "submit_script", bad);
  // Two refusals per turn tell the two ways of counting apart: the run lasts for seven turns, so
  // the limit counts refused turns and not refused calls. The error still lists reasons per call,
  // keeping the last 4 of 14.
  for (int i = 0; i < 7; ++i) model.replies.emplace_back(reply(calls({refused, refused})));
  Loop loop(f.input, f.context());
  auto outcome = run(loop);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "agent_invalid_plan");
  EXPECT_EQ(outcome.error().message,
            fmt::format("助手多次提交了无效方案。最后几次被退回的原因：\n- {0}\n- {0}\n- {0}\n- {0}", reason));
  EXPECT_FALSE(outcome.error().details);
  EXPECT_EQ(model.requests.size(), 7u);
  ASSERT_TRUE(loop.refused_script);
  // The refused arguments are kept as submitted, even though they could not be read as a script.
  EXPECT_EQ(loop.refused_script->arguments, bad);
}

TEST_F(LoopRun, RefusalReasonsAreCutAfterFourHundredCharacters) {
  // The reader names the unknown key, so its length sets the length of the refusal.
  auto arguments = [](std::size_t key_length) {
    json::Value v = value_of(one_beat_script());
    v.set(std::string(key_length, 'k'), json::Value(1));
    return v;
  };
  Loop probe(f.input, f.context());
  const std::string base = submit_script(probe, arguments(1)).error().message;
  // Measures the refusal without the key, in characters and not bytes, since the text is Chinese.
  // A key of chars - base_chars letters then gives a message of exactly the wanted length; this
  // needs a base shorter than 400, as the subtraction is unsigned.
  const std::size_t base_chars = zo_contracts::text::decode(base).size() - 1;
  for (std::size_t chars : {400u, 401u}) {
    SCOPED_TRACE(chars);
    const std::string message = submit_script(probe, arguments(chars - base_chars)).error().message;
    ASSERT_EQ(zo_contracts::text::decode(message).size(), chars);
    // At 401 characters the last one gives way to the ellipsis. Removing one byte is enough only
    // while the message ends in a one-byte character. The limit covers the message alone, not the
    // "submit_script：" put before it.
    const std::string kept = chars == 400 ? message : message.substr(0, message.size() - 1) + "…";
    // With no refusals allowed, the first refused turn already ends the run and its reason appears
    // alone in the error.
    f.options.max_refusals = 0;
    model = ScriptedModel({reply(calls({call_with("x", "submit_script", arguments(chars - base_chars))}))});
    Loop loop(f.input, f.context());
    auto outcome = run(loop);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "助手多次提交了无效方案。最后几次被退回的原因：\n- submit_script：" + kept);
  }
}

TEST_F(LoopRun, CallsOutsideTheOfferedToolsFail) {
  struct Row {
    const char* name;
    std::string call;
    bool answered;   // the brief carries answered questions
    bool fill_only;  // a fixed script
    const char* text;
    bool refused_turn;
  };
  // Broken arguments are reported before the name is looked up, which is why the first row does
  // not complain about an unknown tool. Calling a submission tool that is not offered counts as a
  // refused turn, while an unknown or withdrawn lookup is just an error result.
  const Row rows[] = {
      {"bad arguments of an unknown tool", R"({"id":1,"name":"nope","arguments_error":"EOF"})", false, false,
       "工具参数不是有效的 JSON", false},
      {"unknown tool", call("x", "nope"), false, false, "没有这个工具：nope", false},
      {"ask_user once answered", call("x", "ask_user", R"({"questions":["去哪？"]})"), true, false,
       "没有这个工具：ask_user", false},
      {"revise_beats", call("x", "revise_beats"), false, false, "没有这个工具：revise_beats", true},
      {"submit_script in a fill-only run", call("x", "submit_script", R"({"a":1})"), false, true,
       "没有这个工具：submit_script", true},
  };
  f.options.max_turns = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fixture is shared by the rows, so both brief fields are reset before a row sets its own.
    f.input.brief.clarifications.clear();
    if (row.answered) f.input.brief.clarifications.push_back({"去哪？", "海边"});
    f.input.fixed_script.reset();
    if (row.fill_only) f.input.fixed_script = one_beat_script();
    model = ScriptedModel({reply(calls({row.call}))});
    transcript.clear();
    messages.resize(1);
    Loop loop(f.input, f.context());
    auto outcome = run(loop);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(tool_texts(messages), std::vector<std::string>{row.text});
    EXPECT_EQ(messages.back()["is_error"], json::Value(true));
    EXPECT_EQ(loop.refusal_count, row.refused_turn ? 1u : 0u);
    EXPECT_EQ(outcome.error().message.find("最后几次被退回的原因") != std::string::npos, row.refused_turn);
    // The rejected script arguments are recorded even where submit_script is not offered; a
    // rejected revise_beats leaves no such record.
    EXPECT_EQ(loop.refused_script.has_value(), row.fill_only);
  }
  EXPECT_EQ(messages.back()["call_id"], json::Value("x"));
}

TEST_F(LoopRun, StoryGuidesAreLoadedOnceAndBadKindsRefused) {
  // The repeated kind is answered from guides_read, so the guide source is asked once for two
  // identical answers. "Travel" with a capital is refused without reaching the source, because the
  // kinds are matched by case.
  replies({calls({kGuide, kGuide, call("k", "get_story_guide", R"({"kind":"Travel"})")})});
  f.options.max_turns = 1;
  Loop loop(f.input, f.context());
  (void)run(loop);
  const auto texts = tool_texts(messages);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], compact(loop.guides_read.at(0).to_json()));
  EXPECT_EQ(texts[1], texts[0]);
  EXPECT_EQ(texts[2], "kind 只能是 travel、daily 或 event");
  EXPECT_EQ(f.guide_calls, std::vector<cr::StoryKind>{cr::StoryKind::travel});
}

TEST_F(LoopRun, StyleListing) {
  struct Row {
    const char* name;
    bool styles;
    std::string answer;
  };
  const Row rows[] = {
      {"none", false, R"({"note":"没有可用的风格，脚本里不要写 style","styles":[]})"},
      {"one", true,
       R"({"how_to_use":"按用户的需求选一个最贴合的风格，在 submit_script 的 style 里写出 id、选它的理由和 params（原样照抄；)"
       R"(确有必要微调时改数字，并在 adjustment 里写明原因）。镜头位的数量由 params 决定：目标时长除以 shot_target_us )"
       R"(约等于这一段的镜头位数。","styles":[{"guidance":"镜头放慢","id":"calm","name":"舒缓","params":{"asset_uses_max":2,)"
       R"("day_coverage_min":0.5,"people_share_min":0.5,"shot_max_us":3000000,"shot_min_us":1000000,"shot_target_us":2000000},)"
       R"("when":"慢节奏"}]})"},
  };
  f.options.max_turns = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    f.styles.clear();
    if (row.styles) f.styles.push_back(calm_style());
    model = ScriptedModel({reply(calls({call("l", "list_styles")}))});
    messages.resize(1);
    Loop loop(f.input, f.context());
    (void)run(loop);
    EXPECT_EQ(tool_texts(messages), std::vector<std::string>{row.answer});
    // An empty listing counts as well: the flag records that the model asked, not that styles
    // exist.
    EXPECT_TRUE(loop.styles_listed);
  }
}

TEST_F(LoopRun, QuestionsWinOverACompletedFill) {
  // The same fill ends the first test with a finished plan. Here ask_user stands after it in the
  // same turn, and the questions decide the outcome although the fill was complete.
  replies({calls({call_with("f", "submit_fill", value_of(one_beat_fill())),
                  call("q", "ask_user", R"({"questions":["要不要配乐？"]})")})});
  Loop loop = fill_phase();
  auto outcome = run(loop);
  ASSERT_TRUE(outcome) << outcome.error().message;
  const auto* questions = std::get_if<Questions>(&*outcome);
  ASSERT_NE(questions, nullptr);
  EXPECT_EQ(questions->questions, std::vector<std::string>{"要不要配乐？"});
  EXPECT_EQ(tool_texts(messages).back(), R"({"accepted":true})");
}

// The catalog answer lists what is known of an asset and leaves out what is not.
TEST_F(LoopRun, CatalogListsKnownFactsOnly) {
  // Only the first asset is filled in; the second gets nothing but a presence, so the answer shows
  // both forms side by side. Optional facts such as fps, gps or shot_size vanish when unset,
  // whereas people and the window title stay, as "unknown" or an empty string.
  cr::CatalogAsset& full = f.catalog.assets.at(0);
  full.orientation = cr::AspectChoice::portrait;
  full.fps = 29.97;
  full.at = "2024-05-01 10:05";
  full.gps = std::pair(31.23, 121.47);
  full.place_text = {"外滩"};
  full.person_groups = {"g1"};
  full.windows.at(0).scene.shot_size = zo_contracts::visual::ShotSize::wide;
  full.windows.at(0).scene.camera = zo_contracts::visual::CameraMove::pan;
  f.catalog.assets.at(1).presence = zo_contracts::visual::PeoplePresence::none;
  f.catalog.missing = {{"m1", "丢失.mp4", std::string(cr::kNotUnderstood)}};
  model = ScriptedModel({reply(calls({kCatalog}))});
  Loop loop(f.input, f.context());
  (void)run(loop);
  ASSERT_EQ(tool_texts(messages).size(), 1u);
  EXPECT_EQ(tool_texts(messages)[0],
            R"({"assets":[{"asset_id":"a1","at":"2024-05-01 10:05","duration_us":60000000,"fps":29.97,)"
            R"("gps":[31.23,121.47],"kind":"video","name":"a1.mp4","orientation":"portrait",)"
            R"("people":{"groups":["g1"],"presence":"unknown"},"place_text":["外滩"],)"
            R"("windows":[{"camera":"pan","id":"w1","range":{"end_us":10000000,"start_us":0},"shot_size":"wide",)"
            R"("title":""},{"id":"w2","range":{"end_us":20000000,"start_us":10000000},"title":""}]},)"
            R"({"asset_id":"a2","duration_us":60000000,"kind":"video","name":"a2.mp4",)"
            R"("people":{"groups":[],"presence":"none"},)"
            R"("windows":[{"id":"w1","range":{"end_us":10000000,"start_us":0},"title":""}]}],)"
            R"("missing":[{"asset_id":"m1","name":"丢失.mp4","reason":"尚未理解"}],)"
            R"("note":"每份素材给出拍摄时间、位置、画面里读到的地名文字、人物，以及各窗口的标题（窗口标题写的是该窗口的主要事件）；)"
            R"(窗口已判断出景别（shot_size）、运镜（camera）时一并列出。整体情况先看 get_overview，细节用 get_window。"})");
}

TEST_F(LoopRun, ChatFailuresAndNoTurnsEndTheRun) {
  Loop loop(f.input, f.context());
  // A model error leaves the loop unchanged in code and message, without being wrapped as an
  // incomplete run.
  auto failed = run(loop);  // no replies queued: the model fails
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), zo_contracts::ToolError("test_exhausted", "脚本用完"));

  // With zero turns the limit is checked before the model is asked, so the queued reply stays
  // unused and no request is recorded.
  f.options.max_turns = 0;
  model = ScriptedModel({reply(calls({kCatalog}))});
  Loop idle_loop(f.input, f.context());
  auto none = run(idle_loop);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), zo_contracts::ToolError("agent_incomplete", "助手在限定轮数内没有提交方案"));
  EXPECT_TRUE(model.requests.empty());
}

}  // namespace
}  // namespace zo_creative_agent::testing
