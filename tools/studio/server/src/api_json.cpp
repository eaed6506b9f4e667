/*
 * Checks that a request carries JSON before its body is decoded, and words the failures.
 * json_body_text tests the content type and then whether the body was buffered; its refusals, like
 * the decoding errors given to invalid_body, all become an invalid_request error whose details
 * hold the reason.
 */
#include "zo_studio/api_json.hpp"

namespace zo_studio {

bool json_content_type(std::string_view value) {
  // Parameters are cut off first: "application/json; charset=utf-8" is judged as
  // "application/json".
  std::string_view type = trim_ows(value.substr(0, value.find(';')));
  auto slash = type.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view top = type.substr(0, slash), sub = type.substr(slash + 1);
  if (!iequals(top, "application")) return false;
  if (iequals(sub, "json")) return true;
  // Something must precede the suffix: "problem+json" passes, a bare "+json" of 5 characters does
  // not.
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
  // The view points into req.body, so it holds only while the request lives and its body is
  // unchanged.
  return std::string_view(req.body);
}

zo_contracts::ToolError invalid_body(const zo_contracts::json::Error& e) {
  if (e.kind == zo_contracts::json::Error::Kind::syntax)
    return invalid_request("Failed to parse the request body as JSON: " + e.text());
  std::string reason = "Failed to deserialize the JSON body into the target type: ";
  // The path of the member that failed; none for the body itself.
  if (!e.path.empty() && e.path != ".") reason += e.path + ": ";
  reason += e.text();
  return invalid_request(reason);
}

}  // namespace zo_studio
