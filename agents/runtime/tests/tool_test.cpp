// Tool registries: registration rules, the check of a skill, the offer of a phase and dispatch.

#include <gtest/gtest.h>

#include "skill_fixture.hpp"
#include "zo_test/scripted_agent.hpp"

namespace zo_agent_runtime::testing {
namespace {

using namespace zo_test::agent;

// Exercises a tool registry from filling it to running a tool: registration under a key, the check
// of a whole skill against the registry, the offer made to an agent for one phase, and dispatch by
// key. A key is a tool's name, optionally followed by "@" and a label, and the full key is what
// phases, descriptions and dispatch use. Results are flattened to strings so that success and the
// exact error text share one expected column.
std::string outcome(const Result<void>& r) { return r ? "ok" : error_text(r.error()); }

// Keeps the order of the entries, so comparing two key lists also shows where a new entry landed.
std::vector<std::string> keys(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(e.key);
  return out;
}

TEST(ToolRegistry, Registration) {
  struct Row {
    std::string tool_name, key;
    std::vector<std::string> before;  // keys registered first, each for a tool of its base name
    std::string expected;
  };
  // The part of the key before its first "@" must equal the tool's name: "a@b@c" fits tool a,
  // while "@a" does not. The label is free text. Duplicates are judged on the full key, so
  // get_overview and get_overview@v2 can stand side by side.
  for (const Row& r : std::vector<Row>{
           {"submit_script", "submit_script", {}, "ok"},
           {"submit_script", "submit_script@v2", {}, "ok"},
           {"submit_script", "submit_script@any label", {}, "ok"},
           {"submit_script", "submit_fill@v2", {}, "tool_invalid 工具 submit_script 不能注册为 submit_fill@v2"},
           {"submit_script", "Submit_script", {}, "tool_invalid 工具 submit_script 不能注册为 Submit_script"},
           {"a", "a@b@c", {}, "ok"},
           {"a", "a@", {}, "ok"},
           {"", "@x", {}, "ok"},
           {"a", "@a", {}, "tool_invalid 工具 a 不能注册为 @a"},
           {"get_overview", "get_overview@v2", {"get_overview"}, "ok"},
           {"get_overview", "get_overview@v2", {"get_overview@v2"}, "tool_invalid 工具 get_overview@v2 注册了两次"},
           {"get_overview", "get_overview", {"get_overview@v2", "get_overview"},
            "tool_invalid 工具 get_overview 注册了两次"},
       }) {
    SCOPED_TRACE(r.tool_name + " as " + r.key);
    Registry reg;
    // Without an "@", find returns npos and substr keeps the whole key; "get_overview@v2" is cut
    // to get_overview, the name its tool must have to be accepted.
    for (const std::string& k : r.before) ASSERT_TRUE(tool::register_(reg, k, fn_tool(k.substr(0, k.find('@')))));
    const std::vector<std::string> was = keys(reg);
    auto result = tool::register_(reg, r.key, fn_tool(r.tool_name));
    EXPECT_EQ(outcome(result), r.expected);
    // A refused registration must leave the entries as they were; an accepted one adds its key at
    // the end.
    std::vector<std::string> want = was;
    if (result) want.push_back(r.key);
    EXPECT_EQ(keys(reg), want);
  }
}

TEST(ToolRegistry, CheckSkill) {
  const Registry reg = test_registry();
  struct Row {
    std::string label;
    std::vector<skill::Phase> phases;
    std::vector<std::string> dropped_fragments;
    std::string expected;
  };
  // The check goes phase by phase and stops at the first failure: nope in the first phase is
  // reported although the description of echo, used in the second, is gone too. A description is
  // looked up as "tools." plus the full key, so echo@alt needs its own, and only for tools that
  // some phase uses.
  for (const Row& r : std::vector<Row>{
           {"all registered and described", test_skill()->phases, {}, "ok"},
           {"unregistered key", {{"work", {"echo"}}, {"fill", {"echo", "echo@v9"}}}, {},
            "tool_missing skill demo v1 用到的工具 echo@v9 没有注册"},
           {"first failure in phase order", {{"work", {"nope"}}, {"fill", {"echo"}}}, {"tools.echo"},
            "tool_missing skill demo v1 用到的工具 nope 没有注册"},
           {"description missing", {{"work", {"echo", "echo@alt"}}}, {"tools.echo@alt"},
            "skill_invalid skill demo v1 里没有片段 tools.echo@alt"},
           {"unused tools need no description", {{"work", {"echo"}}}, {"tools.fail", "tools.stop"}, "ok"},
       }) {
    SCOPED_TRACE(r.label);
    // The skill is fetched again for each row because the row overwrites its phases and erases
    // descriptions.
    auto s = test_skill();
    s->phases = r.phases;
    for (const std::string& f : r.dropped_fragments) s->fragments.erase(f);
    EXPECT_EQ(outcome(tool::check_skill(reg, *s)), r.expected);
  }
}

TEST(ToolRegistry, OfferOfAPhase) {
  const Registry reg = test_registry();
  struct Row {
    std::string label, phase;
    bool hide;
    std::vector<std::string> dropped_fragments;
    std::string expected;  // keys and definitions, or the error
  };
  // Definitions follow the phase's order of keys. The key keeps its label but the definition
  // carries the bare name, so echo@alt is offered as echo with its own description and parameters.
  // A withdrawn tool is dropped before its description is read, which is why a missing
  // tools.hidden matters only when the tool is offered.
  for (const Row& r : std::vector<Row>{
           {"phase order with descriptions", "alt", false, {},
            R"(echo@alt {"description":"另一个回声","name":"echo","parameters":{"title":"alt","type":"object"}}|)"
            R"(echo {"description":"回声","name":"echo","parameters":{}}|)"},
           {"withdrawn tool left out", "after", true, {}, R"(echo {"description":"回声","name":"echo","parameters":{}}|)"},
           {"withdrawn tool's description not read", "after", true, {"tools.hidden"},
            R"(echo {"description":"回声","name":"echo","parameters":{}}|)"},
           {"offered tool's description missing", "after", false, {"tools.hidden"},
            "skill_invalid skill demo v1 里没有片段 tools.hidden"},
           {"phase without tools", "none", false, {}, ""},
           {"phase not in the skill", "Work", false, {}, "skill_invalid skill 里没有阶段 Work"},
       }) {
    SCOPED_TRACE(r.label);
    auto s = test_skill();
    for (const std::string& f : r.dropped_fragments) s->fragments.erase(f);
    TestAgent agent;
    // Makes the agent withdraw the hidden tool for this row.
    agent.hide = r.hide;
    auto offer = tool::offered(reg, *s, r.phase, agent);
    std::string got;
    if (!offer) got = error_text(offer.error());
    else
      for (const tool::OfferedTool& o : *offer) got += o.key + " " + compact(o.definition) + "|";
    EXPECT_EQ(got, r.expected);
  }

  // An offer finds an unregistered key by itself, without check_skill having run. The registered
  // echo before it does not rescue the offer: the whole call fails, and the message does not name
  // the skill.
  auto s = test_skill();
  s->phases.push_back({"ghost", {"echo", "ghost"}});
  TestAgent agent;
  auto offer = tool::offered(reg, *s, "ghost", agent);
  ASSERT_FALSE(offer);
  EXPECT_EQ(error_text(offer.error()), "tool_missing 工具 ghost 没有注册");
}

TEST(ToolRegistry, Dispatch) {
  const Registry reg = test_registry();
  TestAgent agent;
  auto echoed = tool::call_tool(reg, "echo", agent, parse(R"({"q":"海边"})"));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(compact(*echoed), R"({"q":"海边"})");
  // The labelled key reaches a different tool from plain echo: it answers "alt" instead of
  // returning its arguments.
  EXPECT_EQ(compact(tool::call_tool(reg, "echo@alt", agent, json::Value()).value()), R"("alt")");
  // A tool's own failure comes back as the call's error, with its details shown in brackets by
  // error_text.
  auto failed = tool::call_tool(reg, "fail", agent, json::Value());
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()), "tool_failed 失败了 [hidden details]");
  // Dispatch needs the full key as registered: echo@v2 does not fall back to echo, and case
  // counts.
  for (std::string key : {"echo@v2", "Echo", ""}) {
    auto missing = tool::call_tool(reg, key, agent, json::Value());
    ASSERT_FALSE(missing);
    EXPECT_EQ(error_text(missing.error()), "tool_missing 工具 " + key + " 没有注册");
  }
  // The tool works on the agent passed to the call, so its effect is read from that same object
  // afterwards.
  tool::call_tool(reg, "finish", agent, json::Value()).value();
  EXPECT_EQ(agent.done, "完成");
}

}  // namespace
}  // namespace zo_agent_runtime::testing
