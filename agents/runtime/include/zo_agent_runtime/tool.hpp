#pragma once
// Tools: what an agent can do. A registry holds the tools of one agent type under text keys (the
// tool's model-facing name, optionally followed by "@" and a label); the skill's phases name the
// keys offered in each phase, and its fragments "tools.<key>" describe them to the model.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zo_agent_runtime/messages.hpp"
#include "zo_agent_runtime/skill.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_agent_runtime::tool {

namespace json = zo_contracts::json;

// One tool for agent type A. Tools keep no data of their own: what they read and change lives in
// the agent passed to them.
template <class A>
class Tool {
 public:
  virtual ~Tool() = default;
  // The fixed model-facing name.
  virtual std::string_view name() const = 0;
  // The JSON Schema of the arguments for the agent's current state; nothing withdraws the tool
  // from this turn's offer.
  virtual std::optional<json::Value> parameters(const A& agent) const = 0;
  // Runs the tool; `arguments` is null when the model gave none.
  virtual zo_contracts::Result<json::Value> call(A& agent, json::Value arguments) const = 0;
};

template <class A>
struct ToolRegistry {
  struct Entry {
    std::string key;
    std::unique_ptr<Tool<A>> tool;
  };
  // In registration order; keys are unique.
  std::vector<Entry> entries;

  const Tool<A>* find(std::string_view key) const {
    for (const Entry& e : entries)
      if (e.key == key) return e.tool.get();
    return nullptr;
  }
};

// A tool offered in one turn: its registry key and its definition {"name", "description", "parameters"}.
struct OfferedTool {
  std::string key;
  json::Value definition;
};

namespace detail {
// The key's base (before the first "@") must be the tool's name: else the "不能注册为" refusal.
zo_contracts::Result<void> check_key(std::string_view tool_name, std::string_view key);
zo_contracts::ToolError registered_twice(std::string_view key);
zo_contracts::ToolError not_registered(std::string_view key);
zo_contracts::ToolError skill_tool_missing(const skill::Skill& skill, std::string_view key);
std::string description_fragment(std::string_view key);
}  // namespace detail

// Adds `tool` under `key`; on a refusal ("tool_invalid") the tool is dropped and the registry is
// unchanged.
template <class A>
zo_contracts::Result<void> register_(ToolRegistry<A>& registry, std::string key,
                                     std::type_identity_t<std::unique_ptr<Tool<A>>> tool) {
  ZO_TRY(detail::check_key(tool->name(), key));
  if (registry.find(key)) return std::unexpected(detail::registered_twice(key));
  registry.entries.push_back({std::move(key), std::move(tool)});
  return {};
}

// Before a run: every key of every phase is registered and has its description fragment.
template <class A>
zo_contracts::Result<void> check_skill(const ToolRegistry<A>& registry, const skill::Skill& skill) {
  for (const skill::Phase& phase : skill.phases) {
    for (const std::string& key : phase.tools) {
      if (!registry.find(key)) return std::unexpected(detail::skill_tool_missing(skill, key));
      ZO_TRY(skill.fragment(detail::description_fragment(key)));
    }
  }
  return {};
}

// The tools of `phase` that the agent's state allows, in the phase's order.
template <class A>
zo_contracts::Result<std::vector<OfferedTool>> offered(const ToolRegistry<A>& registry, const skill::Skill& skill,
                                                       std::string_view phase, const A& agent) {
  const skill::Phase* p = ZO_TRY(skill.phase(phase));
  std::vector<OfferedTool> out;
  for (const std::string& key : p->tools) {
    const Tool<A>* tool = registry.find(key);
    if (!tool) return std::unexpected(detail::not_registered(key));
    std::optional<json::Value> schema = tool->parameters(agent);
    if (!schema) continue;
    std::string_view description = ZO_TRY(skill.fragment(detail::description_fragment(key)));
    out.push_back({key, model::tool_definition(std::string(tool->name()), std::string(description),
                                               std::move(*schema))});
  }
  return out;
}

// Runs the tool under `key`; its result comes back unchanged.
template <class A>
zo_contracts::Result<json::Value> call_tool(const ToolRegistry<A>& registry, std::string_view key, A& agent,
                                            json::Value arguments) {
  const Tool<A>* tool = registry.find(key);
  if (!tool) return std::unexpected(detail::not_registered(key));
  return tool->call(agent, std::move(arguments));
}

}  // namespace zo_agent_runtime::tool
