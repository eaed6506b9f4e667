#pragma once
// Running a media tool (ffmpeg, ffprobe and the like) as a child process of zo_basics, with the
// errors the media backend gives for it: media_error when it fails, tool_unavailable when it cannot
// start, cancelled when it is stopped.

#include <atomic>
#include <cstddef>
#include <string_view>

#include "zo_basics/process.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_media {

// Characters of standard error kept in a failure's details.
inline constexpr std::size_t kStderrTail = 8000;

// media_error "{label} 执行失败" with the last 8000 characters (scalar values) of the standard error,
// decoded with invalid sequences replaced, as details.
zo_contracts::ToolError tool_failure(std::string_view label, std::string_view stderr_bytes);

// tool_unavailable "无法启动 {label}" with the system's error text as details.
zo_contracts::ToolError tool_unavailable(std::string_view label, int errnum);

// cancelled "已停止", no details.
zo_contracts::ToolError cancelled();

// The error of a run that gave no output: cancelled when stopped, tool_unavailable when its
// program could not be started, io_error with the system's error otherwise.
zo_contracts::ToolError run_failure(std::string_view label, const zo_basics::RunFailure& failure);

// Runs the command to its end. Non-zero exit or a signal: tool_failure.
zo_contracts::Result<zo_basics::ToolOutput> run_tool(const zo_basics::Command& cmd, std::string_view label);

// Runs the command while watching `stop` (polled every 100 ms, acquire ordering): a set flag kills
// the child and gives `cancelled`; a flag set before the call starts nothing. A failing wait kills
// and reaps the child too and gives io_error.
zo_contracts::Result<zo_basics::ToolOutput> run_tool_stoppable(const zo_basics::Command& cmd, std::string_view label,
                                                               const std::atomic<bool>& stop);

// Runs the command to its end under `watch`. Non-zero exit or a signal: tool_failure.
zo_contracts::Result<zo_basics::ToolOutput> run_tool_watched(const zo_basics::Command& cmd, std::string_view label,
                                                             const zo_basics::RunWatch& watch);

// zo_basics::run_watched with its failures as run_failure gives them: the exit is not judged.
zo_contracts::Result<zo_basics::WatchedOutput> run_watched(const zo_basics::Command& cmd, std::string_view label,
                                                           const zo_basics::RunWatch& watch);

}  // namespace zo_media
