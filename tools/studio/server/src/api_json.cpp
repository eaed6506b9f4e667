#include "zo_studio/api_json.hpp"

namespace zo_studio {

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool json_content_type(std::string_view value) {
  std::string_view type = trim(value.substr(0, value.find(';')));
  auto slash = type.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view top = type.substr(0, slash), sub = type.substr(slash + 1);
  if (!iequals(top, "application")) return false;
  if (iequals(sub, "json")) return true;
  return sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json");
}

zo_contracts::ToolError invalid_request(std::string_view reason) {
  return zo_contracts::ToolError("invalid_request", "请求 JSON 或字段类型无效").with_details(reason);
}

zo_contracts::Result<std::string_view> json_body_text(const Request& req) {
  const std::string* type = req.header("content-type");
  if (!type || !json_content_type(*type))
    return std::unexpected(invalid_request("Expected request with `Content-Type: application/json`"));
  if (req.body_error) return std::unexpected(invalid_request("Failed to buffer the request body: " + *req.body_error));
  return std::string_view(req.body);
}

zo_contracts::Result<zo_contracts::json::Value> json_body(const Request& req) {
  std::string_view text = ZO_TRY(json_body_text(req));
  auto v = zo_contracts::json::parse_value(text);
  if (!v) return std::unexpected(invalid_request("Failed to parse the request body as JSON: " + v.error().text()));
  return std::move(*v);
}

}  // namespace zo_studio
