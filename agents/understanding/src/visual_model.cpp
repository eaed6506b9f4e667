// The local window model: one provider worker per run, checked once, then one "visual" request
// per window.

#include "zo_understanding_agent/visual_model.hpp"

#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/json/record.hpp"

namespace zo_understanding_agent::visual {

namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_provider::ProviderProcess;

namespace {

bool is_true(const json::Value& v) { return v.is_bool() && v.as_bool(); }

bool is_text(const json::Value& v, std::string_view text) { return v.is_string() && v.as_string() == text; }

// One "visual" request: a window's context and the system prompt, for the chosen model.
struct VisualRequest {
  json::Value context;
  std::string model;
  std::string op = "visual";
  std::string provider;
  std::string system;
};
ZO_RECORD(VisualRequest, ZO_F(context), ZO_F(model), ZO_F(op), ZO_F(provider), ZO_F(system))
ZO_RECORD_DEFINE(VisualRequest)

}  // namespace

Result<void> check_status(const json::Value& status, std::string_view provider, std::string_view model) {
  auto fail = [](const char* code, const char* message) -> Result<void> {
    return std::unexpected(ToolError(code, message));
  };
  const json::Value& settings = status["settings"];
  if (!is_text(settings["provider"], provider) || !is_text(settings["model"], model))
    return fail("configuration", "请先配置所选视觉模型");
  const json::Value& models = status["models"];
  bool listed = false;
  if (models.is_array())
    for (const json::Value& m : models.as_array()) listed = listed || is_text(m["id"], model);
  if (!listed) return fail("configuration", "所选模型不支持图像输入或已不可用");
  if (provider == "claude-code") {
    const json::Value& claude = status["claude_code"];
    if (!is_true(claude["installed"])) return fail("claude-code-missing", "未找到本机 claude 程序，请先安装 Claude Code");
    if (!is_true(claude["logged_in"]))
      return fail("claude-code-login-required", "请先在终端运行 claude auth login 登录 Claude 订阅");
  } else if (provider == "openai-codex") {
    if (!is_true(status["authenticated"])) return fail("auth", "请先登录 ChatGPT");
  } else if (!is_true(status["has_api_key"])) {
    return fail("auth", "请先配置模型 API key");
  }
  return {};
}

LocalWindowModel::LocalWindowModel(std::string system, std::filesystem::path root,
                                   zo_contracts::visual::VisualOptions options,
                                   std::optional<zo_observability::RunLog> log,
                                   std::shared_ptr<const std::atomic<bool>> stop)
    : system_(std::move(system)),
      root_(std::move(root)),
      options_(std::move(options)),
      log_(std::move(log)),
      stop_(std::move(stop)) {}

std::shared_ptr<LocalWindowModel> LocalWindowModel::refusing(ToolError error) {
  auto model = std::make_shared<LocalWindowModel>(std::string(), std::filesystem::path(),
                                                  zo_contracts::visual::VisualOptions{});
  model->state_ = std::move(error);
  return model;
}

LocalWindowModel::State LocalWindowModel::check() const {
  auto started = ProviderProcess::start(root_);
  if (!started) return std::move(started).error();
  std::shared_ptr<ProviderProcess> process = std::move(*started);
  if (stop_) process->stop_with(stop_);
  if (log_) process->set_quota_sink(log_->quota_recorder());
  json::Value request = json::object_of({{"op", "status"},
                                         {"provider", options_.provider}});
  // A failed call or check drops the process here, which stops its worker.
  auto status = process->call(std::move(request));
  if (!status) return std::move(status).error();
  if (auto verdict = check_status(*status, options_.provider, options_.model); !verdict)
    return std::move(verdict).error();
  return process;
}

Result<std::shared_ptr<ProviderProcess>> LocalWindowModel::provider() {
  std::lock_guard lock(mutex_);
  if (std::holds_alternative<std::monostate>(state_)) state_ = check();
  if (auto* error = std::get_if<ToolError>(&state_)) return std::unexpected(*error);
  return std::get<std::shared_ptr<ProviderProcess>>(state_);
}

Result<void> LocalWindowModel::ready() {
  ZO_TRY(provider());
  return {};
}

Result<json::Value> LocalWindowModel::describe(const zo_contracts::visual::VisualOptions& options,
                                               const zo_contracts::visual::VisualContext& context) {
  std::shared_ptr<ProviderProcess> process = ZO_TRY(provider());
  VisualRequest request;
  request.context = ZO_TRY(zo_contracts::to_json_value(context));
  request.model = options.model;
  request.provider = options.provider;
  request.system = system_;
  return process->call(json::value_of(request));
}

}  // namespace zo_understanding_agent::visual
