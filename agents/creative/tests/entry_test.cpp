/*
 * Tests a whole agent run from its entry point, with a scripted model in place of a real one. Each
 * test sets up the brief, queues the model's turns with replies and calls run, then compares the
 * outcome with the transcript, the progress and the requests the model received. Transcript and
 * progress belong to the fixture, so they can still be read after a run has failed.
 */
#include <gtest/gtest.h>

#include "run_fixture.hpp"
#include "zo_creative_agent/entry.hpp"
#include "zo_creative_agent/first/opening.hpp"

namespace zo_creative_agent::testing {
namespace {

// Holds one run's inputs and everything it leaves behind. A test has to queue its replies before
// calling run.
struct Entry : ::testing::Test {
  RunFixture f;
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  std::vector<json::Value> transcript;
  AgentProgress progress;

  zo_contracts::Result<AgentOutcome> run() {
    return run_creative_agent_with_progress(model, f.options, f.input, f.context(), transcript, progress);
  }
  // Each string is one model turn, written as a JSON array that may hold several tool calls.
  void replies(std::initializer_list<std::string> turns) {
    for (const auto& t : turns) model->replies.emplace_back(reply(t));
  }
};

// The straight path through a run: look at a window, submit the script, submit the fill.
TEST_F(Entry, BriefBecomesAScriptAndAFill) {
  f.input.brief.story_kind = cr::StoryKind::travel;
  // The window is opened first because a fill is refused when it uses windows that were not looked
  // at.
  replies({"[" + call("w", "get_window", R"({"asset_id":"a1","window_id":"w1"})") + "]",
           "[" + call_with("s", "submit_script", value_of(one_beat_script())) + "]",
           "[" + call_with("f", "submit_fill", value_of(one_beat_fill())) + "]"});
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().message;
  const auto* finished = std::get_if<Finished>(&*outcome);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->script, one_beat_script());
  EXPECT_EQ(finished->fill, one_beat_fill().beats);
  EXPECT_EQ(finished->guide_versions, std::vector<std::string>{"guide-v1"});
  // One entry in the list proves that the guide was fetched exactly once for the whole run.
  EXPECT_EQ(f.guide_calls, std::vector<cr::StoryKind>{cr::StoryKind::travel});

  // The opening message, built with the preloaded guide, starts both the transcript and every request.
  const StoryGuide guide{cr::StoryKind::travel, "多拍路上的变化", "guide-v1", json::Value::object()};
  json::Value opening = json::Value::object();
  opening.set("role", json::Value("user"));
  opening.set("text", json::Value(opening_message(f.input, f.catalog, &guide, f.styles)));
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.front(), opening);
  // Index 2 is the request for the third turn; finding the opening still in front shows that later
  // turns do not displace it.
  EXPECT_EQ(model->requests.at(2)["messages"].as_array().front(), opening);

  EXPECT_EQ(progress.script, one_beat_script());
  EXPECT_EQ(progress.fills, one_beat_fill().beats);
  EXPECT_FALSE(progress.draft);
}

// Covers three failures that happen before the model is asked for anything. The caller's state
// must come back as it was handed in.
TEST_F(Entry, ErrorsBeforeTheLoopLeaveTranscriptAndProgressAlone) {
  struct Row {
    const char* name;
    bool second_generation;
    bool blank_intent;
    bool guide_fails;
    const char* code;
  };
  const Row rows[] = {
      {"second generation, handed to the planner", true, false, false, "skill_missing"},
      {"invalid brief", false, true, false, "invalid_brief"},
      {"story guide source fails", false, false, true, "prompt_missing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // All settings that the rows vary are assigned again each time, since the fixture is shared
    // and a value from the previous row would otherwise remain.
    f.options.second_generation = row.second_generation;
    f.input.brief.intent = row.blank_intent ? " " : "海边散步";
    f.input.brief.story_kind = cr::StoryKind::daily;
    f.guide = [&](cr::StoryKind kind) -> zo_contracts::Result<StoryGuide> {
      if (row.guide_fails) return std::unexpected(zo_contracts::ToolError("prompt_missing", "提示词缺失"));
      return StoryGuide{kind, "g", "v", json::Value::object()};
    };
    transcript.clear();
    progress = AgentProgress{};
    // A recognisable value placed in advance, so that a run which clears or overwrites progress
    // too early is caught.
    progress.fills = one_beat_fill().beats;
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, row.code);
    EXPECT_TRUE(transcript.empty());
    EXPECT_EQ(progress.fills, one_beat_fill().beats);
    // No request at all, which shows that the error came before the loop.
    EXPECT_TRUE(model->requests.empty());
  }
}

// When the script is refused too often, the last attempt and its problems are kept as a draft,
// apart from the accepted script.
TEST_F(Entry, RefusedScriptsBecomeTheDraftOfAFailedRun) {
  // One refusal is tolerated, so the second of the two identical replies ends the run.
  f.options.max_refusals = 1;
  // The beats are a number where a list is needed, so the script already fails on its format.
  const json::Value bad = parse(R"({"beats":5})");
  const std::string refused = "[" + call_with("s", "submit_script", bad) + "]";
  replies({refused, refused});
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "agent_invalid_plan");
  ASSERT_TRUE(progress.draft);
  EXPECT_EQ(progress.draft->script, bad);
  EXPECT_TRUE(progress.draft->problems.starts_with("脚本格式无效：")) << progress.draft->problems;
  EXPECT_FALSE(progress.script);
  EXPECT_TRUE(progress.fills.empty());
}

// With the script fixed and a fill kept for its only beat, no beat is open when the run starts.
TEST_F(Entry, FixedScriptWithEveryBeatKeptStartsWithNothingToFill) {
  f.input.fixed_script = one_beat_script();
  f.input.kept_fills = one_beat_fill().beats;
  // The new fill uses a2 while the kept one uses the default asset, so an overwritten fill would
  // show in the comparison below.
  replies({"[" + call("w", "get_window", R"({"asset_id":"a2","window_id":"w1"})") + "," +
           call_with("f", "submit_fill", value_of(one_beat_fill("a2"))) + "]"});
  auto outcome = run();  // the model runs out of replies
  ASSERT_FALSE(outcome);
  EXPECT_EQ(model->doings.front(), "助手挑选镜头");
  // The refusal is read from the second request, which carries the tool results of the first turn
  // back to the model.
  EXPECT_EQ(tool_texts(model->requests.at(1)["messages"].as_array()).back(), "b1 不需要重新填素材，已有素材会被保留");
  EXPECT_EQ(progress.script, one_beat_script());
  EXPECT_EQ(progress.fills, one_beat_fill().beats);
  EXPECT_EQ(f.guide_calls, std::vector<cr::StoryKind>{cr::StoryKind::travel});
}

// A run that ends with questions must still hand over the work accepted so far.
TEST_F(Entry, QuestionsKeepTheScriptAndFillsHeldAtTheEnd) {
  f.input.brief.story_kind = cr::StoryKind::travel;
  // Two beats are needed: with only b1 the fill would complete the plan and the run would finish
  // instead of asking.
  const cr::CreativeScript script = tc::script({tc::beat("b1"), tc::beat("b2")});
  // The fill and the question share the second turn, so the fill has to be recorded before the run
  // stops.
  replies({"[" + call("w", "get_window", R"({"asset_id":"a1","window_id":"w1"})") + "," +
               call_with("s", "submit_script", value_of(script)) + "]",
           "[" + call_with("f", "submit_fill", value_of(one_beat_fill())) + "," +
               call("q", "ask_user", R"({"questions":["b2 用哪天的？"]})") + "]"});
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(std::holds_alternative<Questions>(*outcome));
  EXPECT_EQ(progress.script, script);
  EXPECT_EQ(progress.fills, one_beat_fill().beats);
}

}  // namespace
}  // namespace zo_creative_agent::testing
