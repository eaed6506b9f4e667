// The second-generation planning run: what it checks before the first model call, its turn hooks
// (refusal counting, budget, endings, give-up texts, labels, search traces) and whole runs through
// the creative agent entry.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "planner_fixture.hpp"
#include "zo_creative_agent/entry.hpp"

namespace zo_creative_agent::testing {
namespace {

using second::Planner;

std::string error_text(const zo_contracts::ToolError& e) { return e.code + " " + e.message; }

zo_contracts::Result<json::Value> refused(std::string message = "不行") {
  return std::unexpected(zo_contracts::ToolError("invalid_fill", std::move(message)));
}

zo_contracts::Result<json::Value> accepted() { return json::Value::object(); }

template <class T>
std::string outcome_text(const zo_contracts::Result<T>& r) {
  return r ? "ok" : error_text(r.error());
}

// One turn of calls, each (tool name, refused, the fill body's "not counted" flag), then its end.
struct Call {
  std::string name;
  bool refused = true;
  bool not_counted = false;
};
auto run_turn(Planner& p, std::uint64_t turn, const std::vector<Call>& calls, std::uint64_t& budget) {
  p.turn_started(turn);
  for (const Call& c : calls) {
    p.refusal_not_counted = c.not_counted;
    p.after_call(c.name, parse(R"({"n":1})"), c.refused ? refused(c.name + " 不行") : accepted());
  }
  return p.turn_finished(turn, budget);
}

TEST(PlannerRun, StartChecksFailBeforeAnyModelCall) {
  struct Row {
    const char* label;
    std::function<void(PlannerFixture&)> change;
    std::string expected;
  };
  const std::vector<Row> rows{
      {"no skill", [](PlannerFixture& f) { f.options.skill.reset(); },
       "skill_missing 没有加载创作规划 V2 的 skill"},
      {"blank intent", [](PlannerFixture& f) { f.input.brief.intent = " "; }, "invalid_brief"},
      {"no refusals fragment", [](PlannerFixture& f) { f.options.skill->fragments.erase("loop.refusals"); },
       "skill_invalid skill creative-planning v2 里没有片段 loop.refusals"},
      {"no fragments at all", [](PlannerFixture& f) { f.options.skill->fragments.clear(); },
       "skill_invalid skill creative-planning v2 里没有片段 loop.not_offered_before_script"},
      {"no turns_max", [](PlannerFixture& f) { f.options.skill->limits.erase("turns_max"); },
       "skill_invalid skill 的 limits 里没有 turns_max"},
      {"no script_refusals", [](PlannerFixture& f) { f.options.skill->limits.erase("script_refusals"); },
       "skill_invalid skill 的 limits 里没有 script_refusals"},
      {"story guide fails",
       [](PlannerFixture& f) {
         f.input.brief.story_kind = cr::StoryKind::daily;
         f.guide = [](cr::StoryKind) -> zo_contracts::Result<StoryGuide> {
           return std::unexpected(zo_contracts::ToolError("prompt_missing", "提示词缺失"));
         };
       },
       "prompt_missing 提示词缺失"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    PlannerFixture f;
    row.change(f);
    auto model = std::make_shared<ScriptedModel>(std::vector<zo_contracts::Result<json::Value>>{reply("[]")});
    std::vector<json::Value> transcript;
    AgentProgress progress;
    progress.fills = one_beat_fill().beats;
    auto outcome = run_creative_agent_with_progress(model, f.options, f.input, f.context(), transcript, progress);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(error_text(outcome.error()).starts_with(row.expected)) << error_text(outcome.error());
    EXPECT_TRUE(model->requests.empty());
    EXPECT_TRUE(transcript.empty());
    EXPECT_EQ(progress.fills, one_beat_fill().beats);
  }
}

TEST(PlannerHooks, RefusalsCountOncePerTurnAndKind) {
  struct Row {
    const char* label;
    std::vector<Call> calls;
    std::uint64_t script_refusals, fill_refusals;
    std::size_t notes;
  };
  for (const Row& row : std::vector<Row>{
           {"three refused fills", {{"submit_fill"}, {"submit_fill"}, {"submit_fill"}}, 0, 1, 3},
           {"a refused fill that stored new beats", {{"submit_fill", true, true}}, 0, 0, 1},
           {"not counted, then refused before reaching the body", {{"submit_fill", true, true}, {"submit_fill"}}, 0, 1, 2},
           {"a refused revision", {{"revise_beats"}}, 0, 1, 1},
           {"refused scripts and fills", {{"submit_script"}, {"submit_fill"}, {"submit_script"}}, 1, 1, 3},
           {"other tools", {{"get_window"}, {"search_media"}, {"submit_fill", false}}, 0, 0, 0},
       }) {
    SCOPED_TRACE(row.label);
    PlannerFixture f;
    auto p = f.planner();
    std::uint64_t budget = 12;
    ASSERT_EQ(outcome_text(run_turn(p, 1, row.calls, budget)), "ok");
    EXPECT_EQ(p.script_refusals, row.script_refusals);
    EXPECT_EQ(p.fill_refusals, row.fill_refusals);
    EXPECT_EQ(p.refusals.size(), row.notes);
    EXPECT_FALSE(p.refusal_not_counted);
  }
}

TEST(PlannerHooks, RefusedScriptIsKeptUntilOneIsAccepted) {
  PlannerFixture f;
  auto p = f.planner();
  p.after_call("submit_script", parse(R"({"beats":1})"), refused("第一次"));
  p.after_call("submit_script", parse(R"({"beats":2})"), refused("第二次"));
  ASSERT_TRUE(p.refused_script);
  EXPECT_EQ(p.refused_script->message, "第二次");
  EXPECT_EQ(p.refused_script->arguments, parse(R"({"beats":2})"));
  EXPECT_EQ(p.thinking(), "助手修改脚本");
  p.after_call("submit_fill", json::Value::object(), accepted());
  EXPECT_TRUE(p.refused_script);
  p.after_call("submit_script", json::Value::object(), accepted());
  EXPECT_FALSE(p.refused_script);
  EXPECT_EQ(p.thinking(), "助手构思脚本");
}

TEST(PlannerHooks, RefusedTurnsGiveUp) {
  struct Row {
    const char* label;
    std::size_t beats;
    std::string tool;
    std::uint64_t giving_up_turn;
  };
  for (const Row& row : std::vector<Row>{
           {"fills before a script", 0, "submit_fill", 7},
           {"nine beats", 9, "submit_fill", 9},
           {"seventeen beats", 17, "revise_beats", 13},
           {"forty beats", 40, "submit_fill", 13},
           {"scripts, limit 3", 0, "submit_script", 4},
       }) {
    SCOPED_TRACE(row.label);
    PlannerFixture f;
    auto p = f.planner();
    for (std::size_t i = 0; i < row.beats; ++i) p.beats_to_fill.push_back("b" + std::to_string(i));
    std::uint64_t budget = 40;
    std::uint64_t turn = 1;
    for (; turn < 20; ++turn) {
      auto end = run_turn(p, turn, {{row.tool}}, budget);
      if (!end) {
        EXPECT_EQ(end.error().code, "agent_invalid_plan");
        EXPECT_TRUE(end.error().message.starts_with("提交被拒绝的次数太多\n- ")) << end.error().message;
        break;
      }
      ASSERT_FALSE(*end);
    }
    EXPECT_EQ(turn, row.giving_up_turn);
  }
}

TEST(PlannerHooks, AcceptedScriptWidensTheTurnBudget) {
  struct Row {
    std::uint64_t turn, to_fill, turns_max, options_turns, expected;
  };
  for (const Row& row : std::vector<Row>{
           {5, 3, 40, 12, 17},  // 5 + ⌈7.5⌉ + 4
           {2, 1, 40, 12, 12},  // never below the options' turns
           {10, 20, 40, 12, 40},
           {3, 2, 8, 12, 8},  // never above the skill's limit
       }) {
    SCOPED_TRACE(row.turn * 100 + row.to_fill);
    PlannerFixture f;
    f.options.skill->limits["turns_max"] = row.turns_max;
    f.options.max_turns = static_cast<std::uint32_t>(row.options_turns);
    auto p = f.planner();
    p.turn_started(row.turn);
    p.accepted_to_fill = row.to_fill;
    std::uint64_t budget = row.options_turns;
    ASSERT_EQ(outcome_text(p.turn_finished(row.turn, budget)), "ok");
    EXPECT_EQ(budget, row.expected);
    EXPECT_FALSE(p.accepted_to_fill);
  }
}

TEST(PlannerHooks, TurnEndings) {
  PlannerFixture f;
  auto p = f.planner();
  std::uint64_t budget = 12;
  const std::vector<cr::BeatFill> fill = one_beat_fill().beats;

  // Questions win over a fill completed in the same turn; both are cleared when the next turn starts.
  p.script = one_beat_script();
  p.questions = std::vector<std::string>{"去哪里"};
  p.completed_fill = fill;
  auto asked = p.turn_finished(1, budget);
  ASSERT_TRUE(asked && *asked);
  ASSERT_NE(std::get_if<Questions>(&**asked), nullptr);
  EXPECT_EQ(std::get<Questions>(**asked).questions, std::vector<std::string>{"去哪里"});
  p.questions = std::vector<std::string>{"去哪里"};
  p.turn_started(2);
  EXPECT_FALSE(p.questions);
  EXPECT_FALSE(p.completed_fill);

  // A search failure of the turn ends the run with that error.
  p.search_error = zo_contracts::ToolError("search_unavailable", "没有搜索");
  p.completed_fill = fill;
  EXPECT_EQ(outcome_text(p.turn_finished(2, budget)), "search_unavailable 没有搜索");
  EXPECT_FALSE(p.search_error);

  // A completed fill finishes the plan with the versions of the guides of the script's kind.
  const auto guide = [](cr::StoryKind kind, std::string version) {
    return StoryGuide{kind, "g", std::move(version), json::Value::object()};
  };
  p.guides_read = {guide(cr::StoryKind::travel, "t1"), guide(cr::StoryKind::daily, "d1"),
                    guide(cr::StoryKind::travel, "t1"), guide(cr::StoryKind::travel, "t2")};
  p.turn_started(3);
  p.completed_fill = fill;
  auto done = p.turn_finished(3, budget);
  ASSERT_TRUE(done && *done);
  const auto* finished = std::get_if<Finished>(&**done);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->script, one_beat_script());
  EXPECT_EQ(finished->fill, fill);
  EXPECT_EQ(finished->guide_versions, (std::vector<std::string>{"t1", "t2"}));

  // Without a script a completed fill finishes nothing.
  p.script.reset();
  p.turn_started(4);
  p.completed_fill = fill;
  auto going_on = p.turn_finished(4, budget);
  ASSERT_TRUE(going_on);
  EXPECT_FALSE(*going_on);
}

TEST(PlannerHooks, GiveUpTexts) {
  PlannerFixture f;
  auto p = f.planner();
  EXPECT_EQ(p.gave_up_text("loop.gave_up_refused"), "提交被拒绝的次数太多");
  EXPECT_EQ(p.gave_up_text("loop.no_such"), "loop.no_such");
  EXPECT_EQ(error_text(p.out_of_turns()), "agent_incomplete 回合用完了");

  const std::string long_reason(401, 'x');
  p.after_call("submit_fill", json::Value::object(), refused(long_reason.substr(0, 400)));
  p.after_call("submit_fill", json::Value::object(), refused(long_reason));
  EXPECT_EQ(p.refusals.at(0), "submit_fill：" + long_reason.substr(0, 400));
  EXPECT_EQ(p.refusals.at(1), "submit_fill：" + long_reason.substr(0, 400) + "…");

  for (const char* reason : {"一", "二", "三", "四"}) p.after_call("revise_beats", json::Value::object(), refused(reason));
  EXPECT_EQ(p.gave_up_text("loop.gave_up_turns"),
            "回合用完了\n- revise_beats：一\n- revise_beats：二\n- revise_beats：三\n- revise_beats：四");

  f.options.skill->fragments["loop.refusals"] = "{what}{missing}";
  EXPECT_EQ(p.gave_up_text("loop.gave_up_turns"), "片段 loop.refusals 缺少 {missing} 的值");
}

TEST(PlannerHooks, LabelsTracesAndPhases) {
  PlannerFixture f;
  auto p = f.planner();
  EXPECT_EQ(p.current_phase(), "script");
  EXPECT_EQ(p.next_tool(), "submit_script");
  EXPECT_EQ(p.not_offered("submit_fill"), "先提交脚本，才能用 submit_fill");
  EXPECT_TRUE(p.timed());

  p.script = tc::script({tc::beat("b1"), tc::beat("b2"), tc::beat("b3")});
  p.beats_to_fill = {"b1", "b2", "b3"};
  EXPECT_EQ(p.current_phase(), "fill");
  EXPECT_EQ(p.next_tool(), "submit_fill");
  EXPECT_EQ(p.not_offered("submit_script"), "脚本已经通过，不能再用 submit_script");
  EXPECT_EQ(p.thinking(), "助手挑选镜头，还剩 3 段");
  p.fills = {tc::slot("b2", 0), tc::slot("b2", 1), tc::slot("x", 0)};
  EXPECT_EQ(p.thinking(), "助手挑选镜头，还剩 2 段");
  p.fills.push_back(tc::slot("b1", 0));
  p.fills.push_back(tc::slot("b3", 0));
  EXPECT_EQ(p.thinking(), "助手挑选镜头");

  for (const auto& [tool, label] : std::vector<std::pair<std::string, std::string>>{
           {"submit_fill", "检查镜头"}, {"revise_beats", "检查改写的段"}, {"submit_script", "检查脚本"}, {"get_window", ""}}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(p.running(tool).value_or(""), label);
  }

  json::Value plain = parse(R"({"ms":3})");
  p.annotate_call(plain);
  EXPECT_EQ(compact(plain), R"({"ms":3})");
  p.searches = {{"海边", 12}, {"日落", 0}};
  json::Value traced = parse(R"({"ms":3})");
  p.annotate_call(traced);
  EXPECT_EQ(compact(traced), R"({"ms":3,"searches":[{"ms":12,"need":"海边"},{"ms":0,"need":"日落"}]})");
  EXPECT_TRUE(p.searches.empty());
}


// ---- Whole runs through the creative agent entry: a scripted model and a scripted search.

constexpr std::int64_t kS = 1'000'000;

// One beat "b1" of 5 s wanting "海边全景", with no sources yet, and a free cut plan of 1–3 s shots.
cr::CreativeScript seaside_script() {
  cr::ScriptBeat b = tc::beat("b1");
  b.feasibility.clear();
  cr::CreativeScript s = tc::script({b});
  cr::CutPlan plan;
  plan.shot_min_us = 1 * kS;
  plan.shot_max_us = 3 * kS;
  plan.reason = "轻快";
  plan.beats.push_back({"b1", std::nullopt, std::nullopt});
  s.cut_plan = plan;
  return s;
}

// b1 in two shots: 3 s of a1/w2, then 2 s of a2/w1.
cr::ScriptFill seaside_fill() {
  return cr::ScriptFill{{tc::slot("b1", 0, {tc::cand("c1", "a1", "w2", 4 * kS, 7 * kS)}),
                         tc::slot("b1", 1, {tc::cand("c2", "a2", "w1", 0, 2 * kS)})}};
}

std::vector<std::string> offered_names(const json::Value& request) {
  std::vector<std::string> out;
  for (const auto& t : request["tools"].as_array()) out.push_back(t["name"].as_string());
  return out;
}

// The opening fragments a whole second-generation run renders.
void add_opening_fragments(PlannerFixture& f) {
  for (auto [name, text] : std::initializer_list<std::pair<const char*, const char*>>{
           {"opening.intent", "想做：{intent}。"},
           {"opening.kind", "类型：{label}（{key}）。"},
           {"opening.material", "素材 {available} 份，缺 {missing} 份。"},
           {"opening.missing_item", "缺 {name}：{reason}。"},
           {"opening.preset_guide", "指南：{guide}"},
           {"opening.start", "开始吧。"},
           {"opening.fixed_edited", "用户"},
           {"opening.fixed_resumed", "上次"},
           {"opening.fixed_script", "{who}定好的脚本：{script}，要填：{beats}。"},
           {"opening.fixed_cut_plan", "镜头 {shot_min}–{shot_max} 秒：{beats}。"},
           {"opening.fixed_cut_plan_beat", "{id} {seconds} 秒"},
       })
    f.options.skill->fragments[name] = text;
}

struct PlannerEndToEnd : ::testing::Test {
  PlannerFixture f;
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  std::vector<json::Value> transcript;
  AgentProgress progress;

  PlannerEndToEnd() {
    f.input.brief.story_kind = cr::StoryKind::travel;
    f.answer("海边全景", {hit("a1", "w2"), hit("a2", "w1")});
    add_opening_fragments(f);
  }

  zo_contracts::Result<AgentOutcome> run() {
    return run_creative_agent_with_progress(model, f.options, f.input, f.context(), transcript, progress);
  }
  void replies(std::initializer_list<std::string> turns) {
    for (const auto& t : turns) model->replies.emplace_back(reply(t));
  }
};

TEST_F(PlannerEndToEnd, BriefBecomesAFinishedPlan) {
  replies({"[" + call("g", "get_story_guide", R"({"kind":"travel"})") + "," + call("l", "list_styles") + "]",
           "[" + call_with("s", "submit_script", value_of(seaside_script())) + "]",
           "[" + call_with("f", "submit_fill", value_of(seaside_fill())) + "]"});
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().code << " " << outcome.error().message;
  const auto* finished = std::get_if<Finished>(&*outcome);
  ASSERT_NE(finished, nullptr);

  // The beat took its sources from the search; the guide came once, preloaded.
  cr::CreativeScript expected = seaside_script();
  expected.beats[0].feasibility = {{"a1", "w2"}, {"a2", "w1"}};
  EXPECT_EQ(finished->script, expected);
  EXPECT_EQ(finished->fill, seaside_fill().beats);
  EXPECT_EQ(finished->guide_versions, std::vector<std::string>{"guide-v1"});
  EXPECT_EQ(f.guide_calls, std::vector<cr::StoryKind>{cr::StoryKind::travel});
  EXPECT_EQ(f.searched, std::vector<std::string>{"海边全景"});

  // The script phase, then the fill phase; the tool texts of the guide call and the labels on the way.
  ASSERT_EQ(model->requests.size(), 3u);
  EXPECT_EQ(offered_names(model->requests[0]),
            (std::vector<std::string>{"get_overview", "list_scene_groups", "get_story_guide", "list_styles", "ask_user",
                                      "submit_script", "search_media", "get_window"}));
  EXPECT_EQ(offered_names(model->requests[2]),
            (std::vector<std::string>{"get_overview", "list_scene_groups", "get_story_guide", "revise_beats",
                                      "search_media", "get_window", "submit_fill", "ask_user"}));
  EXPECT_EQ(model->doings, (std::vector<std::string>{"助手构思脚本", "助手构思脚本", "检查脚本",
                                                     "助手挑选镜头，还剩 1 段", "检查镜头"}));

  // The transcript opens with the opening message; every tool entry is timed, and the script's
  // entry carries the search made for it.
  ASSERT_FALSE(transcript.empty());
  EXPECT_TRUE(transcript.front()["text"].as_string().starts_with("想做：海边散步。类型：旅游 Vlog（travel）。"))
      << compact(transcript.front());
  std::vector<std::string> searches;
  for (const auto& entry : transcript) {
    if (entry["role"] != json::Value("tool")) continue;
    SCOPED_TRACE(compact(entry));
    EXPECT_TRUE(entry["ms"].is_integer());
    EXPECT_FALSE(entry["is_error"].as_bool());
    if (const json::Value* s = entry.find("searches"))
      for (const auto& one : s->as_array()) searches.push_back(entry["name"].as_string() + " " + one["need"].as_string());
  }
  EXPECT_EQ(searches, std::vector<std::string>{"submit_script 海边全景"});

  EXPECT_EQ(progress.script, expected);
  EXPECT_EQ(progress.fills, seaside_fill().beats);
  EXPECT_FALSE(progress.draft);
}

TEST_F(PlannerEndToEnd, RefusedScriptsGiveUpAndLeaveTheDraft) {
  const json::Value bad = parse(R"({"beats":5})");
  const std::string refused_call = "[" + call_with("s", "submit_script", bad) + "]";
  replies({refused_call, refused_call, refused_call, refused_call, refused_call});
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "agent_invalid_plan");
  EXPECT_TRUE(outcome.error().message.starts_with("提交被拒绝的次数太多\n- submit_script：脚本格式无效："))
      << outcome.error().message;
  EXPECT_EQ(model->requests.size(), 4u) << "three refused turns are tolerated, the fourth gives up";
  ASSERT_TRUE(progress.draft);
  EXPECT_EQ(progress.draft->script, bad);
  EXPECT_TRUE(progress.draft->problems.starts_with("脚本格式无效：")) << progress.draft->problems;
  EXPECT_FALSE(progress.script);
  EXPECT_TRUE(progress.fills.empty());
}

TEST_F(PlannerEndToEnd, FixedScriptStartsFillingWithCandidates) {
  f.input.fixed_script = seaside_script();
  replies({"[" + call_with("f", "submit_fill", value_of(seaside_fill())) + "]"});
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().code << " " << outcome.error().message;
  const auto* finished = std::get_if<Finished>(&*outcome);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->script, seaside_script());
  EXPECT_EQ(finished->fill, seaside_fill().beats);

  // No script tools, and the opening ends with the candidates of the beat to fill.
  ASSERT_EQ(model->requests.size(), 1u);
  EXPECT_EQ(offered_names(model->requests[0]),
            (std::vector<std::string>{"get_overview", "list_scene_groups", "get_story_guide", "revise_beats",
                                      "search_media", "get_window", "submit_fill"}));
  const std::string opening = transcript.front()["text"].as_string();
  const std::size_t at = opening.find("\n候选镜头：");
  ASSERT_NE(at, std::string::npos) << opening;
  auto candidates = json::parse_value(opening.substr(at + std::string_view("\n候选镜头：").size()));
  ASSERT_TRUE(candidates) << opening;
  ASSERT_EQ(candidates->as_array().size(), 1u);
  EXPECT_EQ(candidates->as_array()[0]["beat_id"], json::Value("b1"));
  EXPECT_EQ(f.searched, std::vector<std::string>{"海边全景"});
}

// Fault: a give-up named a failed resource only for a story guide; a search whose models were
// missing was answered to the model alone and the run ended with no details. The first resource
// failure that any tool met is what a give-up names, in both generations.
TEST(PlannerRun, AGiveUpNamesTheFirstResourceFailureAnyToolMet) {
  const std::string guide_call = call("g", "get_story_guide", R"({"kind":"event"})");
  const std::string search_call = call("s", "search_media", R"({"query":"海边"})");
  const std::string guide_details =
      "get_story_guide failed: prompt_missing \"找不到创作提示词\", details: "
      "/res/prompts/creative/kinds/event.md: No such file or directory";
  const std::string search_details =
      "search_media failed: model_missing \"请先运行 python3 scripts/prepare_search_model.py\", details: "
      "/data/models/search";
  struct Row {
    const char* label;
    bool second_generation;
    std::vector<std::string> turns;
    std::string details;
  };
  std::vector<Row> rows;
  for (bool second : {false, true}) {
    rows.push_back({"guide, then idle", second, {"[" + guide_call + "]", "[]", "[]"}, guide_details});
    rows.push_back({"search, then idle", second, {"[" + search_call + "]", "[]", "[]"}, search_details});
    rows.push_back({"search first, then the guide, out of turns",
                    second,
                    {"[" + search_call + "]", "[" + guide_call + "]"},
                    search_details});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} generation: {}", row.second_generation ? "second" : "first", row.label));
    PlannerFixture f;
    add_opening_fragments(f);
    f.options.second_generation = row.second_generation;
    f.options.max_turns = static_cast<std::uint32_t>(row.turns.size());
    f.input.brief.story_kind.reset();
    f.guide = [](cr::StoryKind) -> zo_contracts::Result<StoryGuide> {
      return std::unexpected(zo_contracts::ToolError("prompt_missing", "找不到创作提示词")
                                 .with_details("/res/prompts/creative/kinds/event.md: No such file or directory"));
    };
    ToolContext tools = f.context();
    tools.search = [](std::string_view,
                      std::optional<zo_contracts::MediaKind>) -> zo_contracts::Result<zo_search::SearchResult> {
      return std::unexpected(
          zo_contracts::ToolError("model_missing", "请先运行 python3 scripts/prepare_search_model.py")
              .with_details("/data/models/search"));
    };
    auto model = std::make_shared<ScriptedModel>();
    for (const std::string& t : row.turns) model->replies.emplace_back(reply(t));
    std::vector<json::Value> transcript;
    AgentProgress progress;
    auto outcome = run_creative_agent_with_progress(model, f.options, f.input, tools, transcript, progress);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "agent_incomplete") << error_text(outcome.error());
    EXPECT_EQ(outcome.error().details, std::optional(row.details));
  }
  // A failure that is not a give-up, and a give-up without a failed guide, are left as they were.
  PlannerFixture f;
  add_opening_fragments(f);
  f.input.brief.story_kind.reset();
  auto model = std::make_shared<ScriptedModel>(std::vector<zo_contracts::Result<json::Value>>{reply("[]"), reply("[]")});
  std::vector<json::Value> transcript;
  AgentProgress progress;
  auto outcome = run_creative_agent_with_progress(model, f.options, f.input, f.context(), transcript, progress);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "agent_incomplete");
  EXPECT_FALSE(outcome.error().details);
}

}  // namespace
}  // namespace zo_creative_agent::testing
