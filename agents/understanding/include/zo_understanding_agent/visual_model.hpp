#pragma once
// The window model: what describes one understanding window. Its local form sends every window to
// a model-provider worker of its own (request "visual"), started and checked ("status") on first
// use; the outcome of that check holds for the model's lifetime.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/context.hpp"
#include "zo_contracts/visual/options.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_provider/provider_process.hpp"

namespace zo_understanding_agent::visual {

class WindowModel {
 public:
  virtual ~WindowModel() = default;
  // Success, or why no window can be described.
  virtual zo_contracts::Result<void> ready() = 0;
  // The model's reply for one window, as received.
  virtual zo_contracts::Result<zo_contracts::json::Value> describe(const zo_contracts::visual::VisualOptions& options,
                                                                   const zo_contracts::visual::VisualContext& context) = 0;
};

class LocalWindowModel final : public WindowModel {
 public:
  // `options` name the provider and model the readiness check asks for; quota readings go to
  // `log` when given. With `stop`, a set flag ends a waiting call and the worker (cancelled).
  LocalWindowModel(std::string system, std::filesystem::path root, zo_contracts::visual::VisualOptions options,
                   std::optional<zo_observability::RunLog> log = std::nullopt,
                   std::shared_ptr<const std::atomic<bool>> stop = nullptr);
  // A model whose readiness is settled to `error` from the start: it never starts a worker.
  static std::shared_ptr<LocalWindowModel> refusing(zo_contracts::ToolError error);

  zo_contracts::Result<void> ready() override;
  zo_contracts::Result<zo_contracts::json::Value> describe(const zo_contracts::visual::VisualOptions& options,
                                                           const zo_contracts::visual::VisualContext& context) override;

 private:
  using State = std::variant<std::monostate, std::shared_ptr<zo_provider::ProviderProcess>, zo_contracts::ToolError>;
  // The provider once the check has run (run by the first caller; the others wait for it).
  zo_contracts::Result<std::shared_ptr<zo_provider::ProviderProcess>> provider();
  State check() const;

  std::string system_;
  std::filesystem::path root_;
  zo_contracts::visual::VisualOptions options_;
  std::optional<zo_observability::RunLog> log_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  std::mutex mutex_;
  State state_;
};

// The verdict of a provider's "status" answer for the run's provider and model: success, or the
// readiness error that the first failing check gives.
zo_contracts::Result<void> check_status(const zo_contracts::json::Value& status, std::string_view provider,
                                        std::string_view model);

}  // namespace zo_understanding_agent::visual
