/*
 * Checks the key a tool is registered under and builds the errors and fragment names that go with
 * tool keys.
 */
#include "zo_agent_runtime/tool.hpp"

#include <fmt/format.h>

namespace zo_agent_runtime::tool::detail {

using zo_contracts::ToolError;

zo_contracts::Result<void> check_key(std::string_view tool_name, std::string_view key) {
  // A key may carry a suffix after "@": "echo@v2" is compared as "echo". Without "@", find gives
  // npos and substr keeps the whole key, so a plain name must match exactly.
  std::string_view base = key.substr(0, key.find('@'));
  if (base != tool_name)
    return std::unexpected(ToolError("tool_invalid", fmt::format("工具 {} 不能注册为 {}", tool_name, key)));
  return {};
}

ToolError registered_twice(std::string_view key) {
  return ToolError("tool_invalid", fmt::format("工具 {} 注册了两次", key));
}

ToolError not_registered(std::string_view key) {
  return ToolError("tool_missing", fmt::format("工具 {} 没有注册", key));
}

ToolError skill_tool_missing(const skill::Skill& skill, std::string_view key) {
  return ToolError("tool_missing", fmt::format("skill {} {} 用到的工具 {} 没有注册", skill.id, skill.version, key));
}

std::string description_fragment(std::string_view key) { return fmt::format("tools.{}", key); }

}  // namespace zo_agent_runtime::tool::detail
