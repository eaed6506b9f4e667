#pragma once
// The refusal of a skill that does not declare what it is asked for, or declares it wrongly.

#include <string>
#include <utility>

#include "zo_contracts/tool_error.hpp"

namespace zo_agent_runtime::skill {

inline zo_contracts::ToolError invalid(std::string message) {
  return zo_contracts::ToolError("skill_invalid", std::move(message));
}

}  // namespace zo_agent_runtime::skill
