#pragma once
// Model work reporting into its run: the agent's notes become the detail text of a step, and the
// provider's subscription-quota readings land in the run record.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "zo_agent_runtime/model.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/quota.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_provider/provider_process.hpp"
#include "zo_workflows/model_stop.hpp"

namespace zo_workflows::models {

// Stands between an agent and its model for one run: chat requests pass through unchanged,
// `doing` makes `step` the run's active step with the label as its detail and no fraction.
// Borrows both references; used by the one thread that runs the agent.
class ProgressReporter final : public zo_agent_runtime::model::ChatModel {
 public:
  // With `stop`, the run is stoppable for the length of each chat request.
  ProgressReporter(zo_agent_runtime::model::ChatModel& model, const zo_observability::RunLog& log, std::string step,
                   ModelStop stop = {})
      : model_(model), log_(log), step_(std::move(step)), stop_(std::move(stop)) {}

  zo_contracts::Result<zo_contracts::json::Value> chat(zo_contracts::json::Value request) override;
  // Never fails: an error of the run log loses this one detail text.
  void doing(std::string_view label) override;

  const std::string& step() const { return step_; }

 private:
  zo_agent_runtime::model::ChatModel& model_;
  const zo_observability::RunLog& log_;
  std::string step_;
  ModelStop stop_;
};

// The provider and model the worker is configured with, from its {"op": "status"} reply's
// "settings": both must be non-empty texts, else configuration "请先配置模型". A failed call's
// error is returned unchanged.
zo_contracts::Result<std::pair<std::string, std::string>> configured_model(zo_provider::ProviderProcess& provider);

}  // namespace zo_workflows::models

namespace zo_workflows {

// Sends the provider's quota readings to `recorder` (a run's RunLog::quota_recorder), replacing
// whatever callback the provider had.
void install_quota_sink(zo_provider::ProviderProcess& provider,
                        std::function<void(const zo_contracts::SubscriptionQuota&)> recorder);

}  // namespace zo_workflows
