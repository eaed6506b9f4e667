/*
 * Gives cloud entry points one shared body that returns an internal_error.
 */
#pragma once
#include "zo_contracts/tool_error.hpp"
#define ZO_CLOUD_NOT_BUILT return std::unexpected(zo_contracts::ToolError("internal_error", "not built"))
