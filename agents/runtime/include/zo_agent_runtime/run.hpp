#pragma once
// The agent run loop: turns against a chat model, offering the tools of the agent's current skill
// phase, running the calls of each reply in order and feeding their results back, until the agent
// finishes, fails, gives up or runs out of turns. The loop knows nothing of the agent's task; every
// text it sends on its own account comes from the skill's "loop." fragments.
//
// The loop runs on its caller's thread and blocks in every chat request and tool call. It starts
// no thread and takes no lock; the agent and the transcript are held exclusively for the whole run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_agent_runtime/messages.hpp"
#include "zo_agent_runtime/model.hpp"
#include "zo_agent_runtime/skill.hpp"
#include "zo_agent_runtime/tool.hpp"
#include "zo_basics/clock.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_agent_runtime::run {

namespace json = zo_contracts::json;

// The most turns one run takes, whatever budget the caller or the agent sets: a guard against an
// agent that keeps raising its budget. Real skills allow a few dozen.
inline constexpr std::uint64_t max_run_turns = 1000;

struct RunConfig {
  std::string provider;
  std::string model;
  std::string system;
  // Must be set: the "loop." texts, the phases and the tool descriptions.
  std::shared_ptr<const skill::Skill> skill;
  // The turn budget at the start of the run (at most max_run_turns count).
  std::uint64_t max_turns = 0;
  // The run's stop flag, if it can be stopped: once set, the run ends with cancelled "已停止" before
  // the next turn or the next tool call starts. A turn's request in flight is not interrupted.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// What turn_finished decides: an error ends the run, an output finishes it, nothing goes on.
template <class Output>
using TurnOutcome = zo_contracts::Result<std::optional<Output>>;

// The hooks an agent type gives the loop, in the order the loop calls them within a turn.
template <class A>
concept Agent = requires(A& a, std::uint64_t turn, std::uint64_t& budget, std::string_view name,
                         const json::Value& arguments, const zo_contracts::Result<json::Value>& result,
                         json::Value& entry) {
  typename A::Output;
  a.turn_started(turn);
  { a.thinking() } -> std::convertible_to<std::string>;
  { a.current_phase() } -> std::convertible_to<std::string>;
  { a.timed() } -> std::convertible_to<bool>;
  { a.running(name) } -> std::convertible_to<std::optional<std::string>>;
  { a.not_offered(name) } -> std::convertible_to<std::string>;
  a.after_call(name, arguments, result);
  a.annotate_call(entry);
  { a.turn_finished(turn, budget) } -> std::same_as<TurnOutcome<typename A::Output>>;
  { a.next_tool() } -> std::convertible_to<std::string>;
  { a.out_of_turns() } -> std::same_as<zo_contracts::ToolError>;
};

namespace detail {
using Clock = std::chrono::steady_clock;
bool stopped(const RunConfig& config);
zo_contracts::ToolError cancelled();
zo_contracts::ToolError no_skill();
// The three fragments every run needs, read once before the first turn.
zo_contracts::Result<void> check_loop_fragments(const skill::Skill& skill);
// "loop.hurry" when the turn that begins is the second to last of a budget of at least 6.
std::optional<std::string_view> hurry_notice(const skill::Skill& skill, std::uint64_t count, std::uint64_t budget);
// The transcript entry of a reply; `turn` is the count of turns taken before it.
json::Value reply_entry(const json::Value& reply, std::uint64_t turn);
struct Answer {
  std::string text;
  bool is_error = false;
};
// A value as its compact JSON text; an error as its message, then "loop.after_error.<name>" if any.
zo_contracts::Result<Answer> answer(const skill::Skill& skill, std::string_view name,
                                    const zo_contracts::Result<json::Value>& result);
const tool::OfferedTool* offered_named(const std::vector<tool::OfferedTool>& offer, std::string_view name);
}  // namespace detail

// Runs `agent` to its end. Every user message, reply and tool call is appended to `transcript` as
// it happens, so after any ending it holds everything until then.
template <Agent A>
zo_contracts::Result<typename A::Output> run(model::ChatModel& chat_model, const RunConfig& config,
                                             const tool::ToolRegistry<A>& registry, A& agent, std::string opening,
                                             json::Array& transcript) {
  using zo_contracts::ToolError;
  if (!config.skill) return std::unexpected(detail::no_skill());
  const skill::Skill& skill = *config.skill;

  ZO_TRY(detail::check_loop_fragments(skill));
  ZO_TRY(tool::check_skill(registry, skill));

  json::Array conversation;
  auto say = [&](std::string text) {
    json::Value message = model::user_message(std::move(text));
    transcript.push_back(message);
    conversation.push_back(std::move(message));
  };
  say(std::move(opening));

  std::uint64_t budget = std::min(config.max_turns, max_run_turns);
  std::uint64_t count = 0;
  bool nudge_available = true;

  while (count < budget) {
    if (detail::stopped(config)) return std::unexpected(detail::cancelled());
    const std::uint64_t turn = count + 1;
    agent.turn_started(turn);
    chat_model.doing(agent.thinking());
    const std::string phase = agent.current_phase();
    const std::vector<tool::OfferedTool> offer = ZO_TRY(tool::offered(registry, skill, phase, std::as_const(agent)));
    if (auto hurry = detail::hurry_notice(skill, count, budget)) say(std::string(*hurry));
    const bool timed = agent.timed();

    const auto model_started = detail::Clock::now();
    json::Array tools;
    for (const tool::OfferedTool& o : offer) tools.push_back(o.definition);
    json::Value reply = ZO_TRY(chat_model.chat(
        model::chat_request(config.provider, config.model, config.system, conversation, std::move(tools))));
    json::Value entry = detail::reply_entry(reply, count);
    if (timed) entry.set("model_ms", zo_basics::elapsed_ms(model_started));
    transcript.push_back(std::move(entry));
    conversation.push_back(model::assistant_message(model::reply_member(reply, "message")));
    count = turn;

    const json::Array* calls = model::reply_tool_calls(reply);
    if (!calls || calls->empty()) {
      if (!nudge_available)
        return std::unexpected(ToolError("agent_incomplete", std::string(ZO_TRY(skill.fragment("loop.idle_give_up")))));
      const std::string next = agent.next_tool();
      say(ZO_TRY(skill.render("loop.idle_nudge", {{"next", next}})));
      nudge_available = false;
      continue;
    }

    for (const json::Value& call : *calls) {
      if (detail::stopped(config)) return std::unexpected(detail::cancelled());
      const auto call_started = detail::Clock::now();
      const std::string name = model::call_name(call);
      json::Value arguments = model::call_arguments(call);
      if (std::optional<std::string> text = agent.running(name)) chat_model.doing(*text);
      const tool::OfferedTool* offered = detail::offered_named(offer, name);

      zo_contracts::Result<json::Value> result;
      if (model::call_arguments_error(call))
        result = std::unexpected(ToolError("invalid_arguments", std::string(ZO_TRY(skill.fragment("loop.bad_arguments")))));
      else if (!offered)
        result = std::unexpected(ToolError("unknown_tool", agent.not_offered(name)));
      else
        result = tool::call_tool(registry, offered->key, agent, arguments);
      agent.after_call(name, std::as_const(arguments), std::as_const(result));

      detail::Answer answer = ZO_TRY(detail::answer(skill, name, result));
      json::Value message = model::tool_message(model::call_id(call), name, std::move(answer.text), answer.is_error);
      json::Value call_entry = message;
      if (timed) call_entry.set("ms", zo_basics::elapsed_ms(call_started));
      agent.annotate_call(call_entry);
      transcript.push_back(std::move(call_entry));
      conversation.push_back(std::move(message));
    }

    TurnOutcome<typename A::Output> outcome = agent.turn_finished(turn, budget);
    if (!outcome) return std::unexpected(std::move(outcome).error());
    if (*outcome) return std::move(**outcome);
    budget = std::min(budget, max_run_turns);
  }
  return std::unexpected(agent.out_of_turns());
}

}  // namespace zo_agent_runtime::run
