/*
 * Connects a running workflow with its model and its log. Model requests pass through to the model
 * while a stop wait is held, and short progress labels go to the log as detail of the current
 * step. The provider process is asked which model is configured, and is handed the function that
 * receives quota reports.
 */
#include "zo_workflows/progress.hpp"

#include <utility>

#include "zo_contracts/json/object_of.hpp"

namespace zo_workflows::models {

zo_contracts::Result<zo_contracts::json::Value> ProgressReporter::chat(zo_contracts::json::Value request) {
  // Held in a named local so that it lives until the model has answered; an unnamed result would
  // be released before the request is made.
  const std::shared_ptr<void> waiting = stop_.wait();
  return model_.chat(std::move(request));
}

void ProgressReporter::doing(std::string_view label) {
  // A detail the log cannot record is lost; the agent goes on.
  (void)log_.step_active(step_, std::string(label), std::nullopt);
}

}  // namespace zo_workflows::models

namespace zo_workflows::models {

// Returns the provider name first and the model name second. A failed call passes its own error
// on, while a missing, non-string or empty name gives the one "configuration" error.
zo_contracts::Result<std::pair<std::string, std::string>> configured_model(zo_provider::ProviderProcess& provider) {
  zo_contracts::json::Value request = zo_contracts::json::object_of({{"op", "status"}});
  const zo_contracts::json::Value reply = ZO_TRY(provider.call(std::move(request)));
  // Each lookup needs an object, so a reply of another shape leaves null pointers, which the check
  // below catches.
  const zo_contracts::json::Value* settings = reply.is_object() ? reply.find("settings") : nullptr;
  const zo_contracts::json::Value* name = settings && settings->is_object() ? settings->find("provider") : nullptr;
  const zo_contracts::json::Value* model = settings && settings->is_object() ? settings->find("model") : nullptr;
  if (!name || !model || !name->is_string() || !model->is_string() || name->as_string().empty() ||
      model->as_string().empty())
    return std::unexpected(zo_contracts::ToolError("configuration", "请先配置模型"));
  return std::pair{name->as_string(), model->as_string()};
}

}  // namespace zo_workflows::models

namespace zo_workflows {

void install_quota_sink(zo_provider::ProviderProcess& provider,
                        std::function<void(const zo_contracts::SubscriptionQuota&)> recorder) {
  provider.set_quota_sink(std::move(recorder));
}

}  // namespace zo_workflows
