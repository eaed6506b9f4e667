#pragma once
// The refusal of a request on a plan: a failed Result with that code and message.

#include <expected>
#include <string>
#include <utility>

#include "zo_contracts/tool_error.hpp"

namespace zo_workflows::creative {

inline std::unexpected<zo_contracts::ToolError> refuse(const char* code, std::string message) {
  return std::unexpected(zo_contracts::ToolError(code, std::move(message)));
}

}  // namespace zo_workflows::creative
