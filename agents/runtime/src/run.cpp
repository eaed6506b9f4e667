/*
 * Small steps for an agent run: the stop check, fixed errors, loop texts taken from the skill, the
 * record of a reply, and turning a tool result into answer text. They keep no state; views and
 * pointers they return lead into the skill or offer passed in, which must outlive them.
 */
#include "zo_agent_runtime/run.hpp"

#include <fmt/format.h>

#include "zo_contracts/json/object_of.hpp"

namespace zo_agent_runtime::run::detail {

using zo_contracts::Result;
using zo_contracts::ToolError;

// Without a stop flag a run never counts as stopped. The acquire load makes writes before a
// matching release store visible here.
bool stopped(const RunConfig& config) { return config.stop && config.stop->load(std::memory_order_acquire); }

ToolError cancelled() { return ToolError("cancelled", "已停止"); }

ToolError no_skill() { return ToolError("internal_error", "内部错误").with_details("agent run without a skill"); }

Result<void> check_loop_fragments(const skill::Skill& skill) {
  // "loop.hurry" is not in this list because hurry_notice does without it when it is absent.
  for (std::string_view name : {"loop.idle_nudge", "loop.idle_give_up", "loop.bad_arguments"})
    ZO_TRY(skill.fragment(name));
  return {};
}

std::optional<std::string_view> hurry_notice(const skill::Skill& skill, std::uint64_t count, std::uint64_t budget) {
  // True at one count only: with a budget of 10, at count 8. Adding to `count` avoids the
  // wrap-around that `budget - 2` would have for small budgets.
  if (budget < 6 || count + 2 != budget) return std::nullopt;
  auto text = skill.fragment("loop.hurry");
  if (!text) return std::nullopt;
  return *text;
}

json::Value reply_entry(const json::Value& reply, std::uint64_t turn) {
  json::Value entry = zo_contracts::json::object_of({{"role", "assistant"},
                                                     {"text", model::reply_member(reply, "text")},
                                                     {"tool_calls", model::reply_member(reply, "tool_calls")},
                                                     {"turn", turn},
                                                     {"usage", model::reply_member(reply, "usage")}});
  return entry;
}

Result<Answer> answer(const skill::Skill& skill, std::string_view name, const Result<json::Value>& result) {
  if (result) {
    auto text = json::write_value(*result);
    // A result that cannot be written fails the whole call; a failed tool instead gives an Answer
    // whose flag is true.
    if (!text) return std::unexpected(zo_contracts::json_error(text.error()));
    return Answer{std::move(*text), false};
  }
  std::string text = result.error().message;
  const std::string after = fmt::format("loop.after_error.{}", name);
  // The extra text is optional, so it is looked up first; it is appended with no separator.
  if (skill.has_fragment(after)) text += ZO_TRY(skill.fragment(after));
  return Answer{std::move(text), true};
}

const tool::OfferedTool* offered_named(const std::vector<tool::OfferedTool>& offer, std::string_view name) {
  for (const tool::OfferedTool& o : offer) {
    // Compares the definition's name, not the registry key, which may carry an "@" label. If two
    // offered tools share a name, the first wins.
    const json::Value* n = o.definition.find("name");
    if (n && n->is_string() && n->as_string() == name) return &o;
  }
  return nullptr;
}

}  // namespace zo_agent_runtime::run::detail
