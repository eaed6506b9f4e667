// Whole repair runs with a scripted model: the main path, the turn's ending, refusals and give-ups.

#include <gtest/gtest.h>

#include "repair_fixture.hpp"

namespace zo_creative_agent::testing {
namespace {

// Lies in the same window as b1's current pick and starts at 5 s, where that one ends.
const cr::BeatCandidate kNew = tc::cand("n1", "a1", "w1", 5'000'000, 9'000'000);

// The doubled braces are fmt escapes and come out as single ones around the JSON arguments.
std::string look(std::string_view id, std::string_view asset = "a1", std::string_view window = "w1") {
  return call(id, "get_window", fmt::format(R"({{"asset_id":"{}","window_id":"{}"}})", asset, window));
}

// Replaces the one slot the fixture's comment points at, so by default the submission is accepted
// once a1/w1 was looked at. Passing a blank summary is the simplest way to have it refused.
std::string submit(std::string_view id, std::string_view summary = "换了 b1 的镜头",
                   const cr::BeatCandidate& candidate = kNew) {
  return call_with(id, "submit_repair", submission({replace_op("b1", 0, {candidate})}, summary));
}

// Joins calls that are already JSON text into one array, which makes them the calls of a single
// turn. While the string holds just the bracket no comma is due.
std::string calls(std::initializer_list<std::string> list) {
  std::string out = "[";
  for (const std::string& c : list) out += (out.size() > 1 ? "," : "") + c;
  return out + "]";
}

// Change the fixture before calling go, which builds the tool context from it. The model and the
// transcript stay here afterwards for the checks.
struct RepairRun {
  RepairFixture f;
  ScriptedModel model;
  std::vector<json::Value> transcript;

  zo_contracts::Result<repair::AcceptedRepair> go(std::vector<json::Value> replies) {
    for (auto& r : replies) model.replies.emplace_back(std::move(r));
    return repair::run_repair_agent(model, f.bundle, f.repair_input, f.context(), transcript);
  }
};

TEST(RepairRunTest, LooksAtTheWindowThenSubmitsAndEndsWithTheRepair) {
  RepairRun run;
  // The look has to come first: a submission that uses a window not yet looked at is refused.
  auto out = run.go({reply(calls({look("1")}), "look"), reply(calls({submit("2", " 换成亮一点的 ")}), "submit")});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->summary, "换成亮一点的");
  EXPECT_EQ(out->fill.beats[0].recommended, std::optional<std::string>("n1"));
  ASSERT_EQ(out->ops.size(), 1u);

  ASSERT_EQ(run.model.requests.size(), 2u);
  const json::Value& request = run.model.requests[0];
  EXPECT_EQ(request["system"], json::Value(run.f.bundle.skill.body));
  std::vector<std::string> offered;
  for (const auto& t : request["tools"].as_array()) offered.push_back(t["name"].as_string());
  EXPECT_EQ(offered, (std::vector<std::string>{"search_media", "get_window", "submit_repair"}));
  // Two requests but three entries: the label of the turn twice, then the one for checking the
  // submission.
  EXPECT_EQ(run.model.doings, (std::vector<std::string>{"助手按评论修改方案", "助手按评论修改方案", "检查修改"}));

  ASSERT_FALSE(run.transcript.empty());
  EXPECT_EQ(run.transcript.front()["role"], json::Value("user"));
  EXPECT_TRUE(run.transcript.front()["text"].as_string().starts_with("[intro]"));
  // The accepted result is still written to the transcript as the last tool text, although no
  // further request follows it.
  EXPECT_EQ(tool_texts(run.transcript).back(), R"({"accepted":true,"adjusted":[],"changed_shots":1})");
}

// Each case is a single turn. The calls after an accepted submission still run, and the last
// accepted one supplies the repair.
TEST(RepairRunTest, TheTurnOfAnAcceptedSubmissionEndsTheRun) {
  // Uses the same window as the default candidate, so one look covers both submissions.
  const cr::BeatCandidate other = tc::cand("n9", "a1", "w1", 1'000'000, 4'000'000);
  struct Case {
    const char* name;
    std::string turn;
    std::string summary;  // of the repair the run ends with
  };
  // In the first case the look counts at once: submission 1 is refused, submission 3 passes in the
  // same turn. In the last one the blank summary of call 3 is refused, and the repair of call 2
  // stands.
  const std::vector<Case> cases = {
      {"refused until the window is looked at, in the same turn",
       calls({submit("1", "第一次"), look("2"), submit("3", "第二次")}), "第二次"},
      {"the second of two accepted submissions", calls({look("1"), submit("2", "甲"), submit("3", "乙", other)}), "乙"},
      {"a later refused call does not undo it", calls({look("1"), submit("2", "甲"), submit("3", " ")}), "甲"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairRun run;
    auto out = run.go({reply(c.turn)});
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->summary, c.summary);
    // A single request shows that the run ended with this turn and did not ask the model again.
    EXPECT_EQ(run.model.requests.size(), 1u);
  }
}

// Two limits end a run without a repair: the number of turns that had a refusal and the number of
// turns overall.
TEST(RepairRunTest, GivesUpAfterTooManyRefusedTurnsOrWhenTurnsRunOut) {
  struct Case {
    const char* name;
    std::uint64_t turns;
    std::vector<std::string> replies;
    std::string expected;  // "code message"
    std::size_t requests;
  };
  const std::string refused = submit("s", " ");
  // Refusals need not be consecutive. In the second case turns 1, 3 and 4 are refused, and the
  // clean turn 2 does not reset the count, so the run stops at request 4. In the last case one
  // refusal is within the limit and the two turns run out.
  const std::vector<Case> cases = {
      // Limit "refusals" 2: three refused calls in turn 1 count once; turn 3 is one too many.
      {"refused in turns 1, 2 and 3", 8, {calls({refused, refused, refused}), calls({refused}), calls({refused})},
       "agent_invalid_repair 修改被拒绝的次数太多", 3},
      {"a turn without a refusal does not count", 8,
       {calls({refused}), calls({look("l")}), calls({refused}), calls({refused})},
       "agent_invalid_repair 修改被拒绝的次数太多", 4},
      {"turns used up", 2, {calls({look("l")}), calls({refused})}, "agent_incomplete 回合用完了", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairRun run;
    run.f.bundle.turns = c.turns;
    std::vector<json::Value> replies;
    for (const auto& r : c.replies) replies.push_back(reply(r));
    auto out = run.go(std::move(replies));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code + " " + out.error().message, c.expected);
    // No tool met a resource failure here, so the give-up has no details to pass on.
    EXPECT_FALSE(out.error().details);
    EXPECT_EQ(run.model.requests.size(), c.requests);
  }
}

// Fault: a repair that gave up after its search met missing models said nothing of them. The
// give-up names the first resource failure any tool of the run met, with its file.
TEST(RepairRunTest, AGiveUpNamesTheFirstResourceFailureAToolMet) {
  const std::string search = call("q", "search_media", R"({"query":"海边"})");
  const std::string refused = submit("s", " ");
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"turns used up", {calls({search}), calls({look("l")})}, "agent_incomplete"},
      {"refused too often", {calls({search, refused}), calls({refused}), calls({refused})}, "agent_invalid_repair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // RepairRun does not fit here, since its go builds the context itself and leaves no place to
    // replace the search.
    RepairFixture f;
    // The first case gets exactly as many turns as it has replies, so they run out. The other gets
    // 8, so that its third refused turn ends the run before the turn limit does.
    f.bundle.turns = 2 + (c.code == "agent_invalid_repair" ? 6 : 0);
    ToolContext tools = f.context();
    tools.search = [](std::string_view,
                      std::optional<zo_contracts::MediaKind>) -> zo_contracts::Result<zo_search::SearchResult> {
      return std::unexpected(
          zo_contracts::ToolError("model_missing", "请先运行 python3 scripts/prepare_search_model.py")
              .with_details("/data/models/search"));
    };
    ScriptedModel model;
    for (const auto& r : c.replies) model.replies.emplace_back(reply(r));
    std::vector<json::Value> transcript;
    auto out = repair::run_repair_agent(model, f.bundle, f.repair_input, tools, transcript);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.code);
    // The details hold the tool's name, code, message and file in one line. The search fails in
    // turn 1 and is still named after later turns.
    EXPECT_EQ(out.error().details,
              std::optional<std::string>("search_media failed: model_missing \"请先运行 python3 "
                                         "scripts/prepare_search_model.py\", details: /data/models/search"));
  }
}

// A run that cannot work is refused before the model is asked. This covers loop.gave_up_turns too,
// a text needed only at the end of a run.
TEST(RepairRunTest, RefusesBeforeAnyTurn) {
  struct Case {
    const char* name;
    std::function<void(RepairFixture&)> change;
    std::string expected_code;
  };
  const std::vector<Case> cases = {
      {"no comments", [](RepairFixture& f) { f.repair_input.comments.clear(); }, "no_comments"},
      {"a comment on a slot the plan lacks", [](RepairFixture& f) { f.repair_input.comments = {comment("b1", 5, "x")}; },
       "comment_target_missing"},
      {"a loop fragment missing", [](RepairFixture& f) { f.bundle.skill.fragments.erase("loop.gave_up_turns"); },
       "skill_invalid"},
      {"an opening fragment missing", [](RepairFixture& f) { f.bundle.skill.fragments.erase("opening.steps"); },
       "skill_invalid"},
      {"a tool the skill describes not", [](RepairFixture& f) { f.bundle.skill.fragments.erase("tools.submit_repair"); },
       "skill_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairRun run;
    c.change(run.f);
    // A reply is queued although none should be used: a run that started by mistake would then
    // show up as a recorded request.
    auto out = run.go({reply(calls({look("1")}))});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.expected_code);
    EXPECT_TRUE(run.model.requests.empty());
  }
  RepairRun run;
  run.f.repair_input.comments.clear();
  auto out = run.go({});
  EXPECT_EQ(out.error().message, "没有需要修复的评论");
}

}  // namespace
}  // namespace zo_creative_agent::testing
