// The agent run loop against a scripted chat model: phases, limits, nudges, hurry notices, hooks,
// answers to calls, the transcript and stopping.

#include <gtest/gtest.h>

#include "skill_fixture.hpp"
#include "zo_test/scripted_agent.hpp"

namespace zo_agent_runtime::testing {
namespace {

using namespace zo_test::agent;

// Everything one run touches, kept together so that a test can change the skill, agent or scripted
// replies before go() and inspect requests, log and transcript afterwards. The run works on these
// same objects.
struct Harness {
  ScriptedModel model;
  TestAgent agent;
  Registry registry = test_registry();
  std::shared_ptr<skill::Skill> skill = test_skill();
  json::Array transcript;

  // Each element is the outcome of one model request, in order, so an error can be scripted as
  // well as a reply.
  explicit Harness(std::vector<Result<json::Value>> replies = {}) : model(std::move(replies)) {}

  std::string go(std::uint64_t budget, std::string opening = "开始") {
    // The config shares the skill and the stop flag with the harness, so changes a test makes to
    // h.skill or the flag before go() are what the run sees.
    run::RunConfig config{"prov", "mod", "系统", skill, budget, agent.stop};
    auto r = run::run(model, config, registry, agent, std::move(opening), transcript);
    // Success and failure both become one string, which lets a table row state either. A failure
    // reads "code message", with details in brackets if there are any.
    return r ? "finished " + *r : error_text(r.error());
  }

  // One short line per transcript entry: user texts, reply turns, tool answers ("!" for errors).
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const json::Value& e : transcript) {
      const std::string role = e["role"].as_string();
      // The role picks the format, and whatever is neither user nor assistant is taken for a tool
      // entry. A failed call to "fail" starts "tool fail!", a good one "tool echo". The turn
      // printed for a reply is the transcript's own, which starts at 0.
      if (role == "user") out.push_back("user " + e["text"].as_string());
      else if (role == "assistant") out.push_back(fmt::format("reply {}", e["turn"].as_u64()));
      else out.push_back(fmt::format("tool {}{} {}", e["name"].as_string(), e["is_error"].as_bool() ? "!" : "",
                                     e["text"].as_string()));
    }
    return out;
  }

  // at() throws if the run sent fewer requests than the test expects, so the test fails instead of
  // reading past the end.
  std::string messages(std::size_t request) const { return compact(model.requests.at(request)["messages"]); }
};

std::vector<Result<json::Value>> repeat(const json::Value& r, std::size_t n) {
  return std::vector<Result<json::Value>>(n, Result<json::Value>(r));
}

// A reply is scripted, so the empty request list shows that the model was not asked, not that it
// had nothing to say. The opening text is still recorded, but no hook is called.
TEST(AgentRun, BudgetZeroSendsNothing) {
  Harness h({reply("[" + call("1", "echo") + "]")});
  EXPECT_EQ(h.go(0), "agent_incomplete 回合用完");
  EXPECT_TRUE(h.model.requests.empty());
  EXPECT_EQ(h.lines(), std::vector<std::string>{"user 开始"});
  EXPECT_TRUE(h.agent.log.empty());
}

// Skill mistakes must surface before any turn, even those this run would never meet: the scripted
// reply has no bad arguments, yet the missing text for them is refused. With all fragments
// cleared, the error names loop.idle_nudge, the first one read.
TEST(AgentRun, ChecksBeforeTheFirstRequest) {
  struct Row {
    std::string label;
    std::function<void(skill::Skill&)> change;
    std::string expected;
  };
  for (const Row& r : std::vector<Row>{
           {"no idle nudge", [](skill::Skill& s) { s.fragments.erase("loop.idle_nudge"); },
            "skill_invalid skill demo v1 里没有片段 loop.idle_nudge"},
           {"no idle give-up", [](skill::Skill& s) { s.fragments.erase("loop.idle_give_up"); },
            "skill_invalid skill demo v1 里没有片段 loop.idle_give_up"},
           {"no bad-arguments text, though no call has bad arguments",
            [](skill::Skill& s) { s.fragments.erase("loop.bad_arguments"); },
            "skill_invalid skill demo v1 里没有片段 loop.bad_arguments"},
           {"fragments read in order", [](skill::Skill& s) { s.fragments.clear(); },
            "skill_invalid skill demo v1 里没有片段 loop.idle_nudge"},
           {"phase key not registered", [](skill::Skill& s) { s.phases.push_back({"x", {"ghost"}}); },
            "tool_missing skill demo v1 用到的工具 ghost 没有注册"},
           {"phase key not described", [](skill::Skill& s) { s.fragments.erase("tools.stop"); },
            "skill_invalid skill demo v1 里没有片段 tools.stop"},
       }) {
    SCOPED_TRACE(r.label);
    Harness h({reply("[" + call("1", "finish") + "]")});
    // Changes the harness's own skill before the run starts; the config made in go() points to the
    // same object.
    r.change(*h.skill);
    EXPECT_EQ(h.go(3), r.expected);
    EXPECT_TRUE(h.model.requests.empty());
    // Not even the opening text is recorded, unlike a run with budget zero, which leaves one user
    // entry.
    EXPECT_TRUE(h.transcript.empty());
  }
}

TEST(AgentRun, FirstRequestAndHooksOfATurn) {
  Harness h({reply("[" + call("c1", "echo", R"({"q":"海"})") + "]")});
  // Returning a value ends the run as finished. Without it the loop would go on to a second turn,
  // for which no reply is scripted.
  h.agent.on_finished = [](std::uint64_t, std::uint64_t&) { return run::TurnOutcome<std::string>("好了"); };
  EXPECT_EQ(h.go(3, "打开"), "finished 好了");
  ASSERT_EQ(h.model.requests.size(), 1u);
  const std::string tools =
      R"([{"description":"回声","name":"echo","parameters":{}},{"description":"会失败","name":"fail","parameters":{}},)"
      R"({"description":"完成任务","name":"finish","parameters":{}},{"description":"隐藏","name":"hidden","parameters":{}},)"
      R"({"description":"停下","name":"stop","parameters":{}}])";
  EXPECT_EQ(compact(h.model.requests[0]), R"({"messages":[{"role":"user","text":"打开"}],"model":"mod",)"
                                          R"("provider":"prov","system":"系统","tools":)" + tools + "}");
  // Fixes the order of the hooks within a turn. The phase is asked for before the call runs, and
  // turn_finished comes last with the turn and the budget: turn 1 of 3.
  EXPECT_EQ(h.agent.log, (std::vector<std::string>{"turn_started 1", "thinking", "current_phase", "running echo",
                                                    R"(after_call echo {"q":"海"} {"q":"海"})", "turn_finished 1 3"}));
  EXPECT_EQ(h.model.doings, (std::vector<std::string>{"思考中", "运行 echo"}));
  // Opening, reply and tool answer. This is an assertion because the lines below index into the
  // transcript.
  ASSERT_EQ(h.transcript.size(), 3u);
  // Transcript turns start at 0 while the hooks count from 1, so the entry of hook turn 1 carries
  // "turn":0. Its arguments stay a JSON value; in the tool answer below, the result is JSON text
  // inside a string.
  EXPECT_EQ(compact(h.transcript[1]), R"({"role":"assistant","text":"r","tool_calls":[{"arguments":{"q":"海"},)"
                                      R"("id":"c1","name":"echo"}],"turn":0,"usage":{"in":1}})");
  EXPECT_EQ(compact(h.transcript[2]),
            R"({"call_id":"c1","is_error":false,"name":"echo","role":"tool","text":"{\"q\":\"海\"}"})");
}

// Covers what the model is told for each kind of call. Bad arguments win over an unknown tool:
// "nope" with an arguments_error gets the bad-arguments text, not the one for a missing tool. A
// failed or refused call is answered and does not end the run.
TEST(AgentRun, AnswersToCalls) {
  struct Row {
    std::string label, phase;
    bool hide;
    std::string calls, expected;  // the tool entries of the transcript
  };
  for (const Row& r : std::vector<Row>{
           {"bad arguments are tested first", "work", false,
            R"([{"id":"a","name":"nope","arguments_error":"eof"},{"id":"b","name":"echo","arguments":{"x":1},"arguments_error":"eof"}])",
            R"([{"call_id":"a","is_error":true,"name":"nope","role":"tool","text":"参数坏了"},)"
            R"({"call_id":"b","is_error":true,"name":"echo","role":"tool","text":"参数坏了"}])"},
           {"an arguments_error that is not text is no error", "work", false,
            R"([{"id":"a","name":"echo","arguments":{"x":1},"arguments_error":7}])",
            R"([{"call_id":"a","is_error":false,"name":"echo","role":"tool","text":"{\"x\":1}"}])"},
           {"not offered: unknown, withdrawn, not text", "work", true,
            R"([{"id":"a","name":"nope"},{"id":"b","name":"hidden"},{"id":"c","name":5}])",
            R"([{"call_id":"a","is_error":true,"name":"nope","role":"tool","text":"没有工具 nope"},)"
            R"({"call_id":"b","is_error":true,"name":"hidden","role":"tool","text":"没有工具 hidden"},)"
            R"({"call_id":"c","is_error":true,"name":"","role":"tool","text":"没有工具 "}])"},
           {"a tool error with its after-error text, no code or details", "work", false, "[" + call("a", "fail") + "]",
            R"([{"call_id":"a","is_error":true,"name":"fail","role":"tool","text":"失败了（再试一次）"}])"},
           {"a string value keeps its quotes; the first of two same names", "alt", false, "[" + call("a", "echo") + "]",
            R"([{"call_id":"a","is_error":false,"name":"echo","role":"tool","text":"\"alt\""}])"},
           {"compact JSON, readable Chinese", "work", false,
            "[" + call("a", "echo", R"({ "q" : "海边 \"x\"\n", "n": [1, 2.5] })") + "]",
            R"([{"call_id":"a","is_error":false,"name":"echo","role":"tool","text":"{\"n\":[1,2.5],\"q\":\"海边 \\\"x\\\"\\n\"}"}])"},
           {"no id, no arguments", "work", false, R"([{"name":"echo"}])",
            R"([{"call_id":null,"is_error":false,"name":"echo","role":"tool","text":"null"}])"},
           {"an id of any kind is copied", "work", false, R"([{"id":{"k":[1]},"name":"echo","arguments":"s"}])",
            R"([{"call_id":{"k":[1]},"is_error":false,"name":"echo","role":"tool","text":"\"s\""}])"},
       }) {
    SCOPED_TRACE(r.label);
    Harness h({reply(r.calls)});
    h.agent.phase = r.phase;
    // Takes "hidden" out of the offer, so a call to it is answered just like a call to a name that
    // does not exist.
    h.agent.hide = r.hide;
    // Ends the run after its first turn, so only the scripted calls have answers in the
    // transcript.
    h.agent.on_finished = [](std::uint64_t, std::uint64_t&) { return run::TurnOutcome<std::string>("x"); };
    EXPECT_EQ(h.go(2), "finished x");
    // Skips the opening and the reply, the two entries that come before the answers of the first
    // turn. The check on go() above does not stop the test if it fails.
    json::Array tools(h.transcript.begin() + 2, h.transcript.end());
    EXPECT_EQ(compact(tools), r.expected);
  }
}

// The second reply's "tool_calls" is text and the third has none, so both count as idle: the first
// of them is nudged, the second ends the run. Three requests are therefore sent, each holding the
// whole conversation so far.
TEST(AgentRun, ConversationRepeatsEveryEarlierMessage) {
  // A reply without "message", then one whose "tool_calls" is no list, then one without "tool_calls".
  Harness h({parse(R"({"tool_calls":[{"name":"echo","arguments":1}]})"),
             parse(R"({"message":"m2","tool_calls":"x","text":"t2"})"), parse(R"({"message":"m3"})")});
  EXPECT_EQ(h.go(5), "agent_incomplete 放弃了");
  ASSERT_EQ(h.model.requests.size(), 3u);
  EXPECT_EQ(h.messages(0), R"([{"role":"user","text":"开始"}])");
  const std::string second = R"([{"role":"user","text":"开始"},{"message":null,"role":"assistant"},)"
                             R"({"call_id":null,"is_error":false,"name":"echo","role":"tool","text":"1"}])";
  EXPECT_EQ(h.messages(1), second);
  // Cuts the closing bracket off the previous conversation and appends the new messages, which
  // shows that the earlier part is repeated unchanged.
  EXPECT_EQ(h.messages(2), second.substr(0, second.size() - 1) +
                               R"(,{"message":"m2","role":"assistant"},{"role":"user","text":"请调用 finish"}])");
  // Missing "text" and "usage" are recorded as null. The absent "message" shows up only in the
  // conversation, as null, and has no key here.
  EXPECT_EQ(compact(h.transcript[1]), R"({"role":"assistant","text":null,"tool_calls":[{"arguments":1,"name":"echo"}],)"
                                      R"("turn":0,"usage":null})");
  // A "tool_calls" of the wrong kind is copied into the transcript as it came, although it was
  // treated as no calls at all.
  EXPECT_EQ(compact(h.transcript[3]), R"({"role":"assistant","text":"t2","tool_calls":"x","turn":1,"usage":null})");
  EXPECT_EQ(h.lines(), (std::vector<std::string>{"user 开始", "reply 0", "tool echo 1", "reply 1", "user 请调用 finish",
                                                  "reply 2"}));
}

// The one nudge is for the whole run, not for each idle stretch: in the first row two working
// turns follow the nudge, and the idle fourth turn still ends the run. In the second row the nudge
// is recorded, but the budget is spent before it can be sent.
TEST(AgentRun, IdleTurns) {
  struct Row {
    std::string label;
    std::vector<Result<json::Value>> replies;
    std::uint64_t budget;
    std::string expected;
    std::vector<std::string> lines;
  };
  const json::Value work = reply("[" + call("a", "echo", "1") + "]");
  // Rows are taken by non-const reference so that their replies can be moved into the harness.
  for (Row& r : std::vector<Row>{
           {"nudge, work, then giving up however late", {idle(), work, work, idle()}, 9, "agent_incomplete 放弃了",
            {"user 开始", "reply 0", "user 请调用 submit_x", "reply 1", "tool echo 1", "reply 2", "tool echo 1",
             "reply 3"}},
           {"a nudge on the last turn is never sent", {idle()}, 1, "agent_incomplete 回合用完",
            {"user 开始", "reply 0", "user 请调用 submit_x"}},
       }) {
    SCOPED_TRACE(r.label);
    Harness h(std::move(r.replies));
    // The tool name that fills {next} in the nudge; the expected lines show it as "submit_x".
    h.agent.next = "submit_x";
    EXPECT_EQ(h.go(r.budget), r.expected);
    EXPECT_EQ(h.lines(), r.lines);
    // Turns 1 and 4 are the idle ones in the first row, turn 1 in the second. An idle turn must
    // not reach turn_finished, whether it is nudged or ends the run.
    for (const std::string& entry : h.agent.log)
      EXPECT_FALSE(entry.starts_with("turn_finished 1") || entry.starts_with("turn_finished 4")) << entry;
  }

  Harness h({idle()});
  // The fragment exists, so the check before the first request passes. Its unknown {other} is
  // found only when the nudge is rendered, after the idle reply.
  h.skill->fragments["loop.idle_nudge"] = "请调用 {next} 和 {other}";
  EXPECT_EQ(h.go(3), "skill_invalid 片段 loop.idle_nudge 缺少 {other} 的值");
}

// Which turns a hurry notice preceded.
std::vector<std::uint64_t> hurry_turns(const Harness& h) {
  std::vector<std::uint64_t> out;
  bool pending = false;
  for (const json::Value& e : h.transcript) {
    // A notice counts for the next reply in the transcript. One that no reply follows is not
    // reported.
    if (e["role"] == json::Value("user") && e["text"] == json::Value("快一点")) pending = true;
    if (e["role"] == json::Value("assistant") && pending) {
      // Adds 1 to go from the transcript's turn, counted from 0, to the count used by the hooks
      // and the table.
      out.push_back(e["turn"].as_u64() + 1);
      pending = false;
    }
  }
  return out;
}

// In these rows the notice precedes the last turn but one: turn 5 of 6, turn 9 of 10. A budget of
// 5 gives none. Raising 6 to 8 after turn 5 brings a second notice at turn 7, since the place is
// worked out from the new budget.
TEST(AgentRun, HurryNotices) {
  struct Row {
    std::uint64_t budget;
    std::optional<std::uint64_t> raise_after_turn_5;
    bool has_fragment;
    std::vector<std::uint64_t> turns;
  };
  for (const Row& r : std::vector<Row>{
           {5, {}, true, {}},
           {6, {}, true, {5}},
           {10, {}, true, {9}},
           {6, 8, true, {5, 7}},
           {6, {}, false, {}},
       }) {
    SCOPED_TRACE(fmt::format("budget {}", r.budget));
    // Twelve replies outlast the largest budget, 10, so it is the budget that ends each run and
    // not the script.
    Harness h(repeat(reply("[" + call("a", "echo") + "]"), 12));
    // The hurry fragment is optional: without it the run goes on and sends no notice, whereas the
    // idle texts are required before the first request.
    if (!r.has_fragment) h.skill->fragments.erase("loop.hurry");
    h.agent.on_finished = [&](std::uint64_t turn, std::uint64_t& budget) {
      // The budget is passed by reference, and writing to it changes how many turns the running
      // loop may take.
      if (turn == 5 && r.raise_after_turn_5) budget = *r.raise_after_turn_5;
      return run::TurnOutcome<std::string>();
    };
    EXPECT_EQ(h.go(r.budget), "agent_incomplete 回合用完");
    EXPECT_EQ(hurry_turns(h), r.turns);
    // The notice is sent with the request of its turn, as its last message.
    for (std::uint64_t t : r.turns)
      EXPECT_EQ(h.model.requests.at(t - 1)["messages"].as_array().back(), model::user_message("快一点"));
  }
}

// The hook can move the budget, fail the run or finish it. An empty outcome means carry on, and
// the request count shows exactly where the loop stopped.
TEST(AgentRun, TurnFinishedDecides) {
  const json::Value work = reply("[" + call("a", "echo") + "]");
  struct Row {
    std::string label;
    std::uint64_t budget;
    std::function<run::TurnOutcome<std::string>(std::uint64_t, std::uint64_t&)> decide;
    std::string expected;
    std::size_t requests;
  };
  for (const Row& r : std::vector<Row>{
           {"lowered to the turns taken", 5,
            [](std::uint64_t turn, std::uint64_t& budget) {
              // Lowering the budget to the turns already taken stops the run at once: no third
              // request is sent, though it began with 5.
              if (turn == 2) budget = 2;
              return run::TurnOutcome<std::string>();
            },
            "agent_incomplete 回合用完", 2},
           {"raised", 2,
            [](std::uint64_t turn, std::uint64_t& budget) {
              // Set during what would have been the last turn, so the new budget must be read
              // after the hook: four requests instead of two.
              if (turn == 2) budget = 4;
              return run::TurnOutcome<std::string>();
            },
            "agent_incomplete 回合用完", 4},
           {"an error ends the run", 5,
            [](std::uint64_t turn, std::uint64_t&) -> run::TurnOutcome<std::string> {
              // The hook's error becomes the result of the run with its code and message
              // unchanged.
              if (turn == 3) return std::unexpected(ToolError("agent_invalid_repair", "拒绝太多"));
              return {};
            },
            "agent_invalid_repair 拒绝太多", 3},
           {"raised past the ceiling", 3,
            [](std::uint64_t turn, std::uint64_t& budget) -> run::TurnOutcome<std::string> {
              // Asks for five times the ceiling on turn 1; by turn 2 the hook must see the budget
              // cut back to max_run_turns.
              if (turn == 1) budget = run::max_run_turns * 5;
              if (turn == 2) return fmt::format("budget {}", budget);
              return {};
            },
            fmt::format("finished budget {}", run::max_run_turns), 2},
       }) {
    SCOPED_TRACE(r.label);
    // Six replies are more than the four requests the longest row makes.
    Harness h(repeat(work, 6));
    h.agent.on_finished = r.decide;
    EXPECT_EQ(h.go(r.budget), r.expected);
    EXPECT_EQ(h.model.requests.size(), r.requests);
  }

  // The ceiling holds for the starting budget too: one above max_run_turns is already cut down
  // when the first turn_finished sees it.
  Harness h(repeat(work, 2));
  std::uint64_t seen = 0;
  h.agent.on_finished = [&](std::uint64_t, std::uint64_t& budget) {
    seen = budget;
    return run::TurnOutcome<std::string>("x");
  };
  EXPECT_EQ(h.go(run::max_run_turns + 1), "finished x");
  EXPECT_EQ(seen, run::max_run_turns);
}

TEST(AgentRun, OfferIsMadeOnceATurn) {
  // "finish" moves the agent to phase "after" and withdraws "hidden": the rest of the reply is still
  // judged by the turn's offer, and all of it runs before turn_finished decides.
  Harness h({reply("[" + call("a", "finish") + "," + call("b", "hidden") + "," + call("c", "fail") + "]"),
             reply("[" + call("d", "hidden") + "," + call("e", "echo") + "]")});
  h.agent.on_finished = [&](std::uint64_t turn, std::uint64_t&) -> run::TurnOutcome<std::string> {
    // "finish" ran in turn 1, yet the run goes on until the hook returns the answer it left.
    // Calling the tool does not by itself end the run.
    if (turn == 2) return *h.agent.done;
    return {};
  };
  EXPECT_EQ(h.go(4), "finished 完成");
  // "hidden" runs in the first turn although "finish", called just before it, has withdrawn it.
  // The second turn makes a new offer and refuses the same call.
  EXPECT_EQ(h.lines(), (std::vector<std::string>{"user 开始", "reply 0", "tool finish \"ok\"", "tool hidden {}",
                                                  "tool fail! 失败了（再试一次）", "reply 1", "tool hidden! 没有工具 hidden",
                                                  "tool echo {}"}));
  EXPECT_EQ(compact(h.model.requests.at(1)["tools"]), R"([{"description":"回声","name":"echo","parameters":{}}])");
  // Guards the ten-entry range taken below; a shorter log would make it run past the end.
  ASSERT_GE(h.agent.log.size(), 10u);
  // These ten entries are the first turn. The failed call still reaches after_call, which sees the
  // error's code, tool_failed, while the model gets only the message. turn_finished comes after
  // all three calls.
  EXPECT_EQ(std::vector<std::string>(h.agent.log.begin(), h.agent.log.begin() + 10),
            (std::vector<std::string>{"turn_started 1", "thinking", "current_phase", "running finish",
                                      R"(after_call finish {} "ok")", "running hidden", "after_call hidden {} {}",
                                      "running fail", "after_call fail {} tool_failed", "turn_finished 1 4"}));
}

// Timing keys appear only when the agent asks for them, while the agent's own annotation is there
// in both passes. Both belong to the transcript and must not leak into what the model is sent.
TEST(AgentRun, TimingsAndAnnotations) {
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "timed" : "untimed");
    Harness h(repeat(reply("[" + call("a", "echo") + "]"), 2));
    h.agent.is_timed = timed;
    h.agent.annotate = true;
    // An assertion, because the entries at 1 and 2 are read next and exist only if the run got
    // that far.
    ASSERT_EQ(h.go(2), "agent_incomplete 回合用完");
    const json::Value& reply_entry = h.transcript.at(1);
    const json::Value& call_entry = h.transcript.at(2);
    EXPECT_EQ(reply_entry.find("model_ms") != nullptr, timed);
    EXPECT_EQ(call_entry.find("ms") != nullptr, timed);
    if (timed) {
      // Durations differ from run to run, so only their kind is checked.
      EXPECT_TRUE(reply_entry["model_ms"].is_integer() && call_entry["ms"].is_integer());
    }
    EXPECT_TRUE(call_entry["trace"].is_integer());
    // The conversation gets the tool message without the transcript's own keys.
    EXPECT_EQ(compact(h.model.requests.at(1)["messages"].as_array().back()),
              R"({"call_id":"a","is_error":false,"name":"echo","role":"tool","text":"{}"})");
  }
}

// Both failures come after the opening text was recorded and before any reply was. The unknown
// phase is thus found inside the first turn, unlike the skill mistakes that leave the transcript
// empty.
TEST(AgentRun, FailuresEndTheRun) {
  struct Row {
    std::string label;
    std::function<void(Harness&)> setup;
    std::string expected;
    std::vector<std::string> lines;
  };
  for (const Row& r : std::vector<Row>{
           {"the model's error, unchanged",
            [](Harness& h) { h.model.replies = {std::unexpected(ToolError("provider_error", "模型出错").with_details("d"))}; },
            "provider_error 模型出错 [d]", {"user 开始"}},
           {"a phase the skill lacks", [](Harness& h) { h.agent.phase = "missing"; },
            "skill_invalid skill 里没有阶段 missing", {"user 开始"}},
       }) {
    SCOPED_TRACE(r.label);
    Harness h({reply("[" + call("a", "echo") + "]")});
    // Runs after the harness is built, so the first row replaces the scripted reply with an error.
    r.setup(h);
    EXPECT_EQ(h.go(3), r.expected);
    EXPECT_EQ(h.lines(), r.lines);
  }
}

// The flag is looked at before the first request, between calls and after the last call. A call
// that sets it still gets its own answer recorded, but the calls after it leave no entry.
TEST(AgentRun, StopFlag) {
  struct Row {
    std::string label;
    bool stop_before;
    std::string calls;
    std::vector<std::string> lines;
    std::size_t requests;
  };
  for (const Row& r : std::vector<Row>{
           {"set before the run", true, "[" + call("a", "echo") + "]", {"user 开始"}, 0},
           {"set by a call: the next call does not run", false, "[" + call("a", "stop") + "," + call("b", "echo") + "]",
            {"user 开始", "reply 0", "tool stop null"}, 1},
           {"set by the last call: no further turn", false, "[" + call("a", "echo") + "," + call("b", "stop") + "]",
            {"user 开始", "reply 0", "tool echo {}", "tool stop null"}, 1},
       }) {
    SCOPED_TRACE(r.label);
    // Three replies for a budget of 3: a run that ignored the flag would go on and show a higher
    // request count.
    Harness h(repeat(reply(r.calls), 3));
    // The agent and the run config share this flag, so setting it here is seen by the run before
    // its first request.
    if (r.stop_before) h.agent.stop->store(true);
    EXPECT_EQ(h.go(3), "cancelled 已停止");
    EXPECT_EQ(h.lines(), r.lines);
    EXPECT_EQ(h.model.requests.size(), r.requests);
  }
}

}  // namespace
}  // namespace zo_agent_runtime::testing
