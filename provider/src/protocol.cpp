#include "zo_provider/protocol.hpp"

#include <array>
#include <utility>

namespace zo_provider {

namespace json = zo_contracts::json;
using zo_contracts::SubscriptionQuota;
using zo_contracts::ToolError;

namespace {

constexpr std::array<std::string_view, 8> kTerminal = {
    "error", "status", "logged_in", "configured", "logged_out", "chat_result", "visual_result", "review_result",
};

// Worker codes with a message of their own; every other code gets the general one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kMessages = {{
    {"model-unavailable", "所选模型不可用"},
    {"configuration", "模型设置不完整或与所选模型不一致，请重新保存视觉模型设置"},
    {"claude-code-failed", "本机 Claude Code 调用失败"},
    {"claude-code-login-required", "Claude 订阅未登录，请在终端运行 claude auth login"},
    {"claude-code-missing", "未找到本机 claude 程序，请先安装 Claude Code"},
    {"subscription-limit", "Claude 订阅额度已用尽，请等额度恢复后重试"},
}};

constexpr std::string_view kGeneral = "模型请求失败";

constexpr std::string_view kProxyAdvice =
    "。请求被服务端拒绝，常见于网络出口不被允许；Studio 沿用启动它的终端的网络环境变量（如 HTTPS_PROXY），"
    "与 claude 命令在别处能用不一定相同";

}  // namespace

bool is_terminal_event(std::string_view name) {
  for (auto t : kTerminal)
    if (t == name) return true;
  return false;
}

ToolError error_from_event(const json::Value& event) {
  const json::Value* code = event.find("code");
  std::string c = code && code->is_string() ? code->as_string() : "model_error";
  std::string message(kGeneral);
  for (const auto& [known, text] : kMessages) {
    if (known == c) message = text;
  }
  const json::Value* detail = event.find("detail");
  if (detail && detail->is_string()) {
    const std::string& d = detail->as_string();
    message += "（";
    message += d;
    message += "）";
    if (d.find("403") != std::string::npos) message += kProxyAdvice;
  }
  return ToolError(std::move(c), std::move(message));
}

std::optional<SubscriptionQuota> quota_of(const json::Value& reply) {
  const json::Value* q = reply.find("subscription_quota");
  if (!q || !(q->is_object() || q->is_array())) return std::nullopt;
  if (q->is_array() && q->as_array().size() != 2) return std::nullopt;
  auto reading = json::from_value<SubscriptionQuota>(*q);
  if (!reading) return std::nullopt;
  return *reading;
}

}  // namespace zo_provider
