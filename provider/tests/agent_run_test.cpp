// An agent run end to end: a skill loaded from its folder, the real worker process speaking the
// line protocol, two turns whose tool calls end the run.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zo_agent_runtime/run.hpp"
#include "zo_agent_runtime/skill.hpp"
#include "zo_agent_runtime/tool.hpp"
#include "zo_provider/provider_process.hpp"
#include "zo_test/fake_provider_worker.hpp"

namespace {

using namespace zo_test;
namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::ToolError;
namespace run = zo_agent_runtime::run;
namespace skill = zo_agent_runtime::skill;
namespace tool = zo_agent_runtime::tool;

// Collects notes; the tool "done" finishes with them.
struct NoteAgent {
  using Output = std::vector<std::string>;
  std::vector<std::string> notes;
  // Set by the "done" tool and read in turn_finished, so a call made during a turn ends the run
  // only once that turn is over.
  bool finished = false;

  void turn_started(std::uint64_t) {}
  std::string thinking() { return "整理中"; }
  // The same name as the single phase in kSkill, whose tools list holds note and done.
  std::string current_phase() { return "write"; }
  bool timed() { return false; }
  std::optional<std::string> running(std::string_view) { return std::nullopt; }
  std::string not_offered(std::string_view name) { return "没有这个工具：" + std::string(name); }
  void after_call(std::string_view, const json::Value&, const Result<json::Value>&) {}
  void annotate_call(json::Value&) {}
  // An optional holding the notes ends the run with them; an empty one lets it go on. After turn 1
  // finished is still false, so a second chat request goes out; in turn 2 "done" has set it.
  run::TurnOutcome<Output> turn_finished(std::uint64_t, std::uint64_t&) {
    if (finished) return std::optional<Output>(notes);
    return std::optional<Output>();
  }
  std::string next_tool() { return "note"; }
  ToolError out_of_turns() { return ToolError("agent_incomplete", "回合用完"); }
};

struct NoteTool : tool::Tool<NoteAgent> {
  std::string_view name() const override { return "note"; }
  // The result is dereferenced unchecked, which holds only while the literal is valid JSON. The
  // same schema is expected again in the request's tools below, so the two change together.
  std::optional<json::Value> parameters(const NoteAgent&) const override {
    return *json::parse_value(R"({"properties":{"text":{"type":"string"}},"required":["text"],"type":"object"})");
  }
  // Arguments without a string text are answered with an error, and no note is stored.
  Result<json::Value> call(NoteAgent& a, json::Value args) const override {
    const json::Value* text = args.find("text");
    if (!text || !text->is_string()) return std::unexpected(ToolError("invalid_arguments", "需要 text"));
    a.notes.push_back(text->as_string());
    // The answer is the count after the push, so the first note gives 1; that is the "1" expected
    // as the tool message's text in the second request.
    return json::Value(a.notes.size());
  }
};

struct DoneTool : tool::Tool<NoteAgent> {
  std::string_view name() const override { return "done"; }
  std::optional<json::Value> parameters(const NoteAgent&) const override { return json::Value::object(); }
  // Returns a JSON string, so its written form in the transcript keeps the quotes: "ok" and not
  // ok.
  Result<json::Value> call(NoteAgent& a, json::Value) const override {
    a.finished = true;
    return json::Value("ok");
  }
};

// The id, version and fragment names here have to match the folder and the files that the test
// writes. The tool names have to match the registered ones.
constexpr const char* kSkill =
    "---\nid: notes\nversion: v1\ntier: core\nagent: writer\n"
    "phases:\n  - name: write\n    tools: [note, done]\n"
    "fragments: [loop.md, tools.md]\n---\n记下要点。\n";
constexpr const char* kLoop =
    "### idle_nudge\n```text\n请调用 {next}\n```\n"
    "### idle_give_up\n```text\n没有完成\n```\n"
    "### bad_arguments\n```text\n参数无法解析\n```\n";
// The text under each tool's heading comes back as that tool's description in the chat request.
constexpr const char* kTools = "### note\n```text\n记一条\n```\n### done\n```text\n完成\n```\n";

// Turn 1 asks for a note, turn 2 for another note and the end.
constexpr const char* kScenario = R"({"chat":{"turns":[
  [{"send":{"id":"$id","event":"chat_result","text":"先记一条","message":{"turn":1},
            "tool_calls":[{"id":"c1","name":"note","arguments":{"text":"海边"}}],"usage":{"in":10}}}],
  [{"send":{"id":"$id","event":"chat_result","text":"收尾","message":{"turn":2},
            "tool_calls":[{"id":"c2","name":"note","arguments":{"text":"日落"}},{"id":"c3","name":"done","arguments":{}}]}}]
]}})";

TEST(AgentRunThroughWorker, TwoTurnsEndingInAToolCall) {
  WorkerRoot root(kScenario);
  // The last two folders are the skill's id and version, the same pair that find is asked for
  // below.
  const fs::path dir = root.path() / "pack" / "skills" / "notes" / "v1";
  write_text(dir / "SKILL.md", kSkill);
  write_text(dir / "loop.md", kLoop);
  write_text(dir / "tools.md", kTools);
  auto loaded = skill::SkillPaths::of(root.path()).find("notes", "v1");
  ASSERT_TRUE(loaded) << loaded.error().to_string();

  auto provider = zo_provider::ProviderProcess::start(root.path());
  ASSERT_TRUE(provider) << provider.error().to_string();
  tool::ToolRegistry<NoteAgent> registry;
  ASSERT_TRUE(tool::register_(registry, "note", std::make_unique<NoteTool>()));
  ASSERT_TRUE(tool::register_(registry, "done", std::make_unique<DoneTool>()));

  NoteAgent agent;
  json::Array transcript;
  // The skill is moved out of loaded into shared const ownership, so loaded must not be read after
  // this line.
  run::RunConfig config{"prov", "mod", "系统", std::make_shared<const skill::Skill>(std::move(*loaded)), 5, nullptr};
  // The first star takes the handle out of the result, the second reaches the process it points
  // to. The run fills transcript and changes agent in place.
  auto out = run::run(**provider, config, registry, agent, "记下旅行要点", transcript);
  ASSERT_TRUE(out) << out.error().to_string();
  // One note comes from each turn, in call order. The second is stored by c2 before c3 finishes
  // the run.
  EXPECT_EQ(*out, (std::vector<std::string>{"海边", "日落"}));

  // Two chat lines went out; the second repeats the first turn and carries its tool answer.
  auto lines = root.request_lines();
  // Stops the test here if a line is missing, because lines[1] is read next.
  ASSERT_EQ(lines.size(), 2u);
  auto second = json::parse_value(lines[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["op"].as_string(), "chat");
  EXPECT_EQ((*second)["provider"].as_string(), "prov");
  // The assistant entry carries back the worker's own message object, {"turn":1}, and not the
  // reply's text. Comparing the written text also fixes the order of the messages.
  EXPECT_EQ(json::write_value((*second)["messages"]).value(),
            R"([{"role":"user","text":"记下旅行要点"},{"message":{"turn":1},"role":"assistant"},)"
            R"({"call_id":"c1","is_error":false,"name":"note","role":"tool","text":"1"}])");
  // note stands before done, as in the skill's list and in the order of registration, so sorting
  // the tools by name would fail here.
  EXPECT_EQ(json::write_value((*second)["tools"]).value(),
            R"([{"description":"记一条","name":"note","parameters":{"properties":{"text":{"type":"string"}},)"
            R"("required":["text"],"type":"object"}},{"description":"完成","name":"done","parameters":{}}])");

  // The transcript: opening, reply, answer, reply, two answers.
  std::vector<std::string> roles;
  for (const json::Value& e : transcript) roles.push_back(e["role"].as_string());
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "assistant", "tool", "tool"}));
  // Index 3 is the second assistant reply, and its turn is 1, so turns count from 0.
  EXPECT_EQ(transcript[3]["turn"].as_u64(), 1u);
  // Index 5 is the answer to c3, the last call of turn 2.
  EXPECT_EQ(transcript[5]["text"].as_string(), R"("ok")");
}

}  // namespace
