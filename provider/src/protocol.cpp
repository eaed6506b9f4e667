/*
 * Classifies events from the worker and turns their parts into contract types, without keeping any
 * state between calls. The functions share no data and need no call order: three of them look at a
 * name or an already parsed tree, while the line scanner works on raw text, so a caller can learn
 * a line's size in values and the request it names before paying for a tree. The scanner is a
 * small state machine with an explicit stack instead of recursion.
 */
#include "zo_provider/protocol.hpp"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "zo_basics/process.hpp"

namespace zo_provider {

namespace json = zo_contracts::json;
using zo_contracts::SubscriptionQuota;
using zo_contracts::ToolError;

namespace {

// Matched exactly, case included. Waiters return on the first of these names, so a reply name left
// out would not wake its request. The size must equal the list's length: a spare slot would be an
// empty name and match an event with an empty name.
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
    // Only the message depends on the table; the code goes into the error unchanged, known or not.
    if (known == c) message = text;
  }
  const json::Value* detail = event.find("detail");
  if (detail && detail->is_string()) {
    // The worker's own words may quote a key it was given.
    const std::string d = zo_basics::without_secrets(detail->as_string());
    message += "（";
    message += d;
    message += "）";
    // Looks at the detail after secrets were taken out, so digits inside a removed secret do not
    // bring up the advice.
    if (d.find("403") != std::string::npos) message += kProxyAdvice;
  }
  return ToolError(std::move(c), std::move(message));
}

std::optional<SubscriptionQuota> quota_of(const json::Value& reply) {
  const json::Value* q = reply.find("subscription_quota");
  if (!q || !(q->is_object() || q->is_array())) return std::nullopt;
  // The length is checked before converting, so [1] and [1, 2, 3] give no reading.
  if (q->is_array() && q->as_array().size() != 2) return std::nullopt;
  auto reading = json::from_value<SubscriptionQuota>(*q);
  if (!reading) return std::nullopt;
  return *reading;
}

// The views in the result point into the scanned text and are valid only as long as it is. For
// {"id":"a","event":"status"} it yields an object with both names and 3 values: the object itself
// and its two members, keys not counted.
std::expected<LineShape, std::string> shape_of(std::string_view s) {
  // Nested no deeper than the JSON reader reads.
  constexpr std::size_t kMaxNesting = zo_contracts::json::kRecordDepth;
  enum class Want { value, value_or_close, key, key_or_close, colon, comma_or_close };
  LineShape shape;
  std::vector<char> open;  // the containers around the scan: '{' or '['
  std::optional<std::string_view> key;  // the last key of the top-level object
  Want want = Want::value;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto fail = [](const char* why) { return std::unexpected(std::string(why)); };
  // The text of the string that opens at i (its quote), or nothing when it does not end on the line.
  auto string_at = [&]() -> std::optional<std::string_view> {
    for (std::size_t j = i + 1; j < n; ++j) {
      char c = s[j];
      if (c == '\\') {
        // Steps over the escaped character, so \" does not end the string.
        ++j;
      } else if (c == '"') {
        auto text = s.substr(i + 1, j - i - 1);
        i = j + 1;
        return text;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  };
  // Closes the innermost container only if the bracket fits it; otherwise nothing moves and the
  // caller reports the error.
  auto close = [&](char c) {
    if (open.empty() || c != (open.back() == '{' ? '}' : ']')) return false;
    open.pop_back();
    ++i;
    want = Want::comma_or_close;
    return true;
  };
  for (;;) {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    if (i == n) break;
    const char c = s[i];
    switch (want) {
      case Want::value_or_close:
        if (c == ']') {
          close(c);
          break;
        }
        [[fallthrough]];
      case Want::value: {
        ++shape.values;
        // A member of the top-level object: the last one of a name counts.
        const bool top_member = open.size() == 1 && open[0] == '{' && key;
        // Cleared before the new value is read, so {"id":"a","id":1} ends with no id rather than
        // the earlier one.
        if (top_member && *key == "id") shape.id.reset();
        if (top_member && *key == "event") shape.event.reset();
        if (c == '{' || c == '[') {
          if (open.empty()) shape.object = c == '{';
          // Tested before the push, so exactly kMaxNesting open containers pass and one more
          // fails.
          if (open.size() == kMaxNesting) return fail("nested too deep");
          open.push_back(c);
          ++i;
          want = c == '{' ? Want::key_or_close : Want::value_or_close;
        } else if (c == '"') {
          auto text = string_at();
          if (!text) return fail("a string does not end");
          // A text with a backslash would need decoding, which a view cannot hold, so the field
          // stays absent.
          if (top_member && text->find('\\') == std::string_view::npos) {
            if (*key == "id") shape.id = *text;
            if (*key == "event") shape.event = *text;
          }
          want = Want::comma_or_close;
        } else {
          std::size_t j = i;
          while (j < n && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '-' || s[j] == '+' || s[j] == '.'))
            ++j;
          auto token = s.substr(i, j - i);
          bool number = !token.empty() && (token[0] == '-' || (token[0] >= '0' && token[0] <= '9'));
          if (!number && token != "true" && token != "false" && token != "null") return fail("not a JSON value");
          i = j;
          want = Want::comma_or_close;
        }
        break;
      }
      case Want::key_or_close:
        if (c == '}') {
          close(c);
          break;
        }
        [[fallthrough]];
      case Want::key: {
        if (c != '"') return fail("an object key is not a string");
        auto text = string_at();
        if (!text) return fail("a string does not end");
        // Keys of inner objects leave this alone.
        if (open.size() == 1) key = *text;
        want = Want::colon;
        break;
      }
      case Want::colon:
        if (c != ':') return fail("no colon after an object key");
        ++i;
        want = Want::value;
        break;
      case Want::comma_or_close:
        if (open.empty()) return fail("text after the value");
        if (c == ',') {
          ++i;
          // After a comma a closing bracket is no longer accepted, so [1,] and {"a":1,} both fail.
          want = open.back() == '{' ? Want::key : Want::value;
        } else if (!close(c)) {
          return fail("a container is not closed as it was opened");
        }
        break;
    }
  }
  // Also catches an empty or blank line, which still wants its first value.
  if (!open.empty() || want != Want::comma_or_close) return fail("the line ends inside its value");
  return shape;
}

}  // namespace zo_provider
