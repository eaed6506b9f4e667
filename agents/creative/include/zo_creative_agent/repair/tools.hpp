#pragma once
// The repairer's tools: three stateless adapters between the run loop and the tool bodies, and the
// registry that holds them under the keys the repair skill lists.

#include <optional>
#include <string_view>

#include "zo_agent_runtime/tool.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/repair/repairer.hpp"

namespace zo_creative_agent::repair {

using RepairTool = zo_agent_runtime::tool::Tool<Repairer>;
using RepairRegistry = zo_agent_runtime::tool::ToolRegistry<Repairer>;

namespace tools {

struct SearchMedia final : RepairTool {
  std::string_view name() const override;
  std::optional<json::Value> parameters(const Repairer& agent) const override;
  zo_contracts::Result<json::Value> call(Repairer& agent, json::Value arguments) const override;
};

// A window it answered is remembered as looked at.
struct GetWindow final : RepairTool {
  std::string_view name() const override;
  std::optional<json::Value> parameters(const Repairer& agent) const override;
  zo_contracts::Result<json::Value> call(Repairer& agent, json::Value arguments) const override;
};

// An accepted repair replaces the repairer's result.
struct SubmitRepair final : RepairTool {
  std::string_view name() const override;
  std::optional<json::Value> parameters(const Repairer& agent) const override;
  zo_contracts::Result<json::Value> call(Repairer& agent, json::Value arguments) const override;
};

}  // namespace tools

// The three tools in their fixed order; the first refused registration is the error.
zo_contracts::Result<RepairRegistry> tool_registry();

}  // namespace zo_creative_agent::repair
