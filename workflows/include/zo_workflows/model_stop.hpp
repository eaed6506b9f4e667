#pragma once
// The stop of a run that may be stopped only while it waits on its model (a planning run also while
// it prepares its material): the flag its model calls and its agent loop watch, and the hook that
// makes it stoppable for the length of one wait.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "zo_contracts/tool_error.hpp"

namespace zo_workflows {

struct ModelStop {
  // Empty: the run cannot be stopped.
  std::shared_ptr<const std::atomic<bool>> flag;
  // Called as a wait on the model begins; what it gives is held until the wait ends.
  std::function<std::shared_ptr<void>()> waiting;

  // What `waiting` gives for one wait, or nothing without a hook.
  std::shared_ptr<void> wait() const { return waiting ? waiting() : nullptr; }
  // cancelled "已停止" once the flag is set.
  std::optional<zo_contracts::ToolError> stopped() const {
    if (!flag || !flag->load(std::memory_order_acquire)) return std::nullopt;
    return zo_contracts::ToolError("cancelled", "已停止");
  }
};

}  // namespace zo_workflows
