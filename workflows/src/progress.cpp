#include "zo_workflows/progress.hpp"

#include <utility>

namespace zo_workflows::models {

zo_contracts::Result<zo_contracts::json::Value> ProgressReporter::chat(zo_contracts::json::Value request) {
  return model_.chat(std::move(request));
}

void ProgressReporter::doing(std::string_view label) {
  // A detail the log cannot record is lost; the agent goes on.
  (void)log_.step_active(step_, std::string(label), std::nullopt);
}

}  // namespace zo_workflows::models

namespace zo_workflows {

void install_quota_sink(zo_provider::ProviderProcess& provider,
                        std::function<void(const zo_contracts::SubscriptionQuota&)> recorder) {
  provider.set_quota_sink(std::move(recorder));
}

}  // namespace zo_workflows
