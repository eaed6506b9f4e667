#pragma once
// The planner's tools: ten stateless adapters between the run loop and the planner's tool bodies,
// and the registry that holds them under the keys the planning skill lists.

#include <optional>
#include <string_view>

#include "zo_agent_runtime/tool.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/second/planner.hpp"

namespace zo_creative_agent::second {

using PlannerTool = zo_agent_runtime::tool::Tool<Planner>;
using PlannerRegistry = zo_agent_runtime::tool::ToolRegistry<Planner>;

namespace tools {

// The trip overview, with the catalog's "totals" always set.
struct GetOverview final : PlannerTool {
  std::string_view name() const override;
  std::optional<json::Value> parameters(const Planner& agent) const override;
  zo_contracts::Result<json::Value> call(Planner& agent, json::Value arguments) const override;
};

// The scene groups, with step capacities when the brief plans on cues.
struct ListSceneGroups final : PlannerTool {
  std::string_view name() const override;
  std::optional<json::Value> parameters(const Planner& agent) const override;
  zo_contracts::Result<json::Value> call(Planner& agent, json::Value arguments) const override;
};

struct GetStoryGuide final : PlannerTool {
  std::string_view name() const override;
  std::optional<json::Value> parameters(const Planner& agent) const override;
  zo_contracts::Result<json::Value> call(Planner& agent, json::Value arguments) const override;
};

// Not offered for a fixed script.
struct ListStyles final : PlannerTool {
  std::string_view name() const override;
  std::optional<json::Value> parameters(const Planner& agent) const override;
  zo_contracts::Result<json::Value> call(Planner& agent, json::Value arguments) const override;
};

// Not offered for a fixed script or a brief that already carries answers.
struct AskUser final : PlannerTool {
  std::string_view name() const override;
  std::optional<json::Value> parameters(const Planner& agent) const override;
  zo_contracts::Result<json::Value> call(Planner& agent, json::Value arguments) const override;
};

// Not offered for a fixed script; a complete fill that comes with it is kept.
struct SubmitScript final : PlannerTool {
  std::string_view name() const override;
  std::optional<json::Value> parameters(const Planner& agent) const override;
  zo_contracts::Result<json::Value> call(Planner& agent, json::Value arguments) const override;
};

struct ReviseBeats final : PlannerTool {
  std::string_view name() const override;
  std::optional<json::Value> parameters(const Planner& agent) const override;
  zo_contracts::Result<json::Value> call(Planner& agent, json::Value arguments) const override;
};

struct SearchMedia final : PlannerTool {
  std::string_view name() const override;
  std::optional<json::Value> parameters(const Planner& agent) const override;
  zo_contracts::Result<json::Value> call(Planner& agent, json::Value arguments) const override;
};

struct GetWindow final : PlannerTool {
  std::string_view name() const override;
  std::optional<json::Value> parameters(const Planner& agent) const override;
  zo_contracts::Result<json::Value> call(Planner& agent, json::Value arguments) const override;
};

// A complete fill that comes with its result is kept.
struct SubmitFill final : PlannerTool {
  std::string_view name() const override;
  std::optional<json::Value> parameters(const Planner& agent) const override;
  zo_contracts::Result<json::Value> call(Planner& agent, json::Value arguments) const override;
};

}  // namespace tools

// The ten tools in their fixed order; the first refused registration is the error.
zo_contracts::Result<PlannerRegistry> tool_registry();

}  // namespace zo_creative_agent::second
