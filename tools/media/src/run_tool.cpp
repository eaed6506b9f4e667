#include "zo_media/run_tool.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <utility>

#include "zo_basics/data_path.hpp"

namespace zo_media {

using zo_contracts::Result;
using zo_contracts::ToolError;

ToolError tool_failure(std::string_view label, std::string_view stderr_bytes) {
  std::string text = zo_basics::lossy_utf8(stderr_bytes);
  // Walk back over kStderrTail scalar values: each starts at a byte that is not a continuation byte.
  std::size_t count = 0;
  std::size_t pos = text.size();
  while (pos > 0 && count < kStderrTail) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    ++count;
  }
  return ToolError("media_error", fmt::format("{} 执行失败", label)).with_details(std::string_view(text).substr(pos));
}

ToolError tool_unavailable(std::string_view label, int errnum) {
  return ToolError("tool_unavailable", fmt::format("无法启动 {}", label))
      .with_details(zo_contracts::io_error_text(std::error_code(errnum, std::system_category())));
}

ToolError cancelled() { return ToolError("cancelled", "已停止"); }

ToolError run_failure(std::string_view label, const zo_basics::RunFailure& failure) {
  switch (failure.kind) {
    case zo_basics::RunFailure::Kind::stopped:
      return cancelled();
    case zo_basics::RunFailure::Kind::not_started:
      return tool_unavailable(label, failure.error.value());
    case zo_basics::RunFailure::Kind::io:
      break;
  }
  return zo_contracts::io_error(failure.error);
}

Result<zo_basics::ToolOutput> run_tool_watched(const zo_basics::Command& cmd, std::string_view label,
                                               const zo_basics::RunWatch& watch) {
  zo_basics::WatchedOutput o = ZO_TRY(zo_media::run_watched(cmd, label, watch));
  if (!o.success()) return std::unexpected(tool_failure(label, o.stderr_bytes));
  return static_cast<zo_basics::ToolOutput&&>(std::move(o));
}

Result<zo_basics::ToolOutput> run_tool(const zo_basics::Command& cmd, std::string_view label) {
  return run_tool_watched(cmd, label, {});
}

Result<zo_basics::ToolOutput> run_tool_stoppable(const zo_basics::Command& cmd, std::string_view label,
                                                 const std::atomic<bool>& stop) {
  zo_basics::RunWatch watch;
  watch.stop = &stop;
  return run_tool_watched(cmd, label, watch);
}

Result<zo_basics::WatchedOutput> run_watched(const zo_basics::Command& cmd, std::string_view label,
                                             const zo_basics::RunWatch& watch) {
  auto run = zo_basics::run_watched(cmd, watch);
  if (!run) return std::unexpected(run_failure(label, run.error()));
  return std::move(*run);
}

}  // namespace zo_media
