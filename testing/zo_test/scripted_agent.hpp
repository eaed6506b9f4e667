#pragma once
// Test support: a small agent with a log of its hooks, its tools and their registry, a skill built
// in memory, and a chat model that replays canned replies and records every request.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zo_agent_runtime/model.hpp"
#include "zo_agent_runtime/run.hpp"
#include "zo_agent_runtime/skill.hpp"
#include "zo_agent_runtime/tool.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_test/forms.hpp"

namespace zo_test::agent {

namespace json = zo_contracts::json;
namespace model = zo_agent_runtime::model;
namespace run = zo_agent_runtime::run;
namespace skill = zo_agent_runtime::skill;
namespace tool = zo_agent_runtime::tool;
using zo_contracts::Result;
using zo_contracts::ToolError;

inline json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
  return *v;
}

using zo_test::compact;

struct TestAgent {
  using Output = std::string;

  std::string phase = "work";
  bool is_timed = false;
  bool hide = false;  // withdraws the tool "hidden"
  bool annotate = false;
  std::string next = "finish";
  std::optional<std::string> done;  // set by the tool "finish"
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // What turn_finished answers; by default it finishes with `done` once that is set.
  std::function<run::TurnOutcome<Output>(std::uint64_t turn, std::uint64_t& budget)> on_finished;
  std::vector<std::string> log;

  void turn_started(std::uint64_t turn) { log.push_back(fmt::format("turn_started {}", turn)); }
  std::string thinking() {
    log.push_back("thinking");
    return "思考中";
  }
  std::string current_phase() {
    log.push_back("current_phase");
    return phase;
  }
  bool timed() { return is_timed; }
  std::optional<std::string> running(std::string_view name) {
    log.push_back(fmt::format("running {}", name));
    if (name == "echo") return "运行 echo";
    return std::nullopt;
  }
  std::string not_offered(std::string_view name) {
    log.push_back(fmt::format("not_offered {}", name));
    return fmt::format("没有工具 {}", name);
  }
  void after_call(std::string_view name, const json::Value& arguments, const Result<json::Value>& result) {
    log.push_back(fmt::format("after_call {} {} {}", name, compact(arguments),
                              result ? compact(*result) : result.error().code));
  }
  void annotate_call(json::Value& entry) {
    if (annotate) entry.set("trace", json::Value(log.size()));
  }
  run::TurnOutcome<Output> turn_finished(std::uint64_t turn, std::uint64_t& budget) {
    log.push_back(fmt::format("turn_finished {} {}", turn, budget));
    if (on_finished) return on_finished(turn, budget);
    return done;
  }
  std::string next_tool() { return next; }
  ToolError out_of_turns() { return ToolError("agent_incomplete", "回合用完"); }
};

using Registry = tool::ToolRegistry<TestAgent>;

// A tool whose behaviour is given by functions.
struct FnTool : tool::Tool<TestAgent> {
  std::string tool_name;
  std::function<std::optional<json::Value>(const TestAgent&)> params = [](const TestAgent&) {
    return json::Value(json::Value::object());
  };
  std::function<Result<json::Value>(TestAgent&, json::Value)> body = [](TestAgent&, json::Value args) {
    return Result<json::Value>(std::move(args));
  };

  explicit FnTool(std::string n) : tool_name(std::move(n)) {}
  std::string_view name() const override { return tool_name; }
  std::optional<json::Value> parameters(const TestAgent& a) const override { return params(a); }
  Result<json::Value> call(TestAgent& a, json::Value args) const override { return body(a, std::move(args)); }
};

inline std::unique_ptr<FnTool> fn_tool(std::string name) { return std::make_unique<FnTool>(std::move(name)); }

// echo (answers its arguments), echo@alt, fail (an error), finish (sets done and moves to phase
// "after"), hidden (withdrawn while agent.hide) and stop (sets the stop flag).
inline Registry test_registry() {
  Registry r;
  auto add = [&](std::string key, std::unique_ptr<FnTool> t) {
    if (!tool::register_(r, std::move(key), std::move(t))) throw std::runtime_error("registration failed");
  };
  add("echo", fn_tool("echo"));
  auto alt = fn_tool("echo");
  alt->params = [](const TestAgent&) { return parse(R"({"type":"object","title":"alt"})"); };
  alt->body = [](TestAgent&, json::Value) { return Result<json::Value>(json::Value("alt")); };
  add("echo@alt", std::move(alt));
  auto fail = fn_tool("fail");
  fail->body = [](TestAgent&, json::Value) -> Result<json::Value> {
    return std::unexpected(ToolError("tool_failed", "失败了").with_details("hidden details"));
  };
  add("fail", std::move(fail));
  auto finish = fn_tool("finish");
  finish->body = [](TestAgent& a, json::Value) {
    a.done = "完成";
    a.phase = "after";
    a.hide = true;
    return Result<json::Value>(json::Value("ok"));
  };
  add("finish", std::move(finish));
  auto hidden = fn_tool("hidden");
  hidden->params = [](const TestAgent& a) -> std::optional<json::Value> {
    if (a.hide) return std::nullopt;
    return json::Value(json::Value::object());
  };
  add("hidden", std::move(hidden));
  auto stop = fn_tool("stop");
  stop->body = [](TestAgent& a, json::Value) {
    a.stop->store(true);
    return Result<json::Value>(json::Value());
  };
  add("stop", std::move(stop));
  return r;
}

inline std::shared_ptr<skill::Skill> test_skill() {
  auto s = std::make_shared<skill::Skill>();
  s->id = "demo";
  s->version = "v1";
  s->tier = "core";
  s->agent = "test";
  s->phases = {{"work", {"echo", "fail", "finish", "hidden", "stop"}},
               {"alt", {"echo@alt", "echo"}},
               {"after", {"echo", "hidden"}},
               {"none", {}}};
  s->fragments = {{"loop.idle_nudge", "请调用 {next}"},
                  {"loop.idle_give_up", "放弃了"},
                  {"loop.bad_arguments", "参数坏了"},
                  {"loop.hurry", "快一点"},
                  {"loop.after_error.fail", "（再试一次）"},
                  {"tools.echo", "回声"},
                  {"tools.echo@alt", "另一个回声"},
                  {"tools.fail", "会失败"},
                  {"tools.finish", "完成任务"},
                  {"tools.hidden", "隐藏"},
                  {"tools.stop", "停下"}};
  return s;
}

// Replays its replies in order (an error once they run out) and records what it was sent.
struct ScriptedModel : model::ChatModel {
  std::vector<Result<json::Value>> replies;
  std::size_t next = 0;
  std::vector<json::Value> requests;
  std::vector<std::string> doings;

  explicit ScriptedModel(std::vector<Result<json::Value>> r = {}) : replies(std::move(r)) {}
  Result<json::Value> chat(json::Value request) override {
    requests.push_back(std::move(request));
    if (next >= replies.size()) return std::unexpected(ToolError("test_exhausted", "脚本用完"));
    return replies[next++];
  }
  void doing(std::string_view text) override { doings.emplace_back(text); }
};

// A reply with these tool calls (a JSON array text), its own "message" naming it.
inline json::Value reply(std::string_view calls, std::string_view label = "r") {
  return parse(fmt::format(R"({{"message":{{"m":"{}"}},"text":"{}","tool_calls":{},"usage":{{"in":1}}}})", label,
                           label, calls));
}
inline json::Value idle(std::string_view label = "idle") { return reply("[]", label); }
inline std::string call(std::string_view id, std::string_view name, std::string_view args = "{}") {
  return fmt::format(R"({{"id":"{}","name":"{}","arguments":{}}})", id, name, args);
}
// A tool call whose arguments are this value.
inline std::string call_with(std::string_view id, std::string_view name, const json::Value& arguments) {
  return call(id, name, compact(arguments));
}

// A record as a generic value (throws when it cannot be written).
inline json::Value value_of(const auto& record) { return json::to_value(record).value(); }

}  // namespace zo_test::agent
