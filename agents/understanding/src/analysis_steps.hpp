#pragma once
// Small shared pieces of the local run: step labels, clocks, JSON fields of run-log reports.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "zo_basics/clock.hpp"
#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_understanding_agent::analysis::detail {

using Clock = std::chrono::steady_clock;

// The label the web interface shows beside a tool's step.
std::string_view step_label(zo_contracts::analysis::AnalysisTool tool);

// The error's JSON form {"code", "message", "details"} for a report.
zo_contracts::json::Value error_json(const zo_contracts::ToolError& error);

}  // namespace zo_understanding_agent::analysis::detail
