#pragma once
// The JSON body of an API request. Every refusal is invalid_request "请求 JSON 或字段类型无效"
// with the reason as details.

#include <string_view>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_studio/http.hpp"

namespace zo_studio {

// Whether a Content-Type names JSON: type "application" with subtype "json" or a "+json" suffix.
bool json_content_type(std::string_view value);

// The checks before parsing (content type, a body read whole); the body text on success.
zo_contracts::Result<std::string_view> json_body_text(const Request& req);

zo_contracts::ToolError invalid_request(std::string_view reason);

// The body as any JSON value.
zo_contracts::Result<zo_contracts::json::Value> json_body(const Request& req);

// The body read into a record.
template <class T>
zo_contracts::Result<T> json_body_as(const Request& req) {
  std::string_view text = ZO_TRY(json_body_text(req));
  if (auto syntax = zo_contracts::json::parse_content(text); !syntax)
    return std::unexpected(invalid_request("Failed to parse the request body as JSON: " + syntax.error().text()));
  auto r = zo_contracts::json::parse<T>(text, {.track_path = true});
  if (!r) {
    std::string reason = "Failed to deserialize the JSON body into the target type: ";
    // The path of the member that failed; none for the body itself.
    if (!r.error().path.empty() && r.error().path != ".") reason += r.error().path + ": ";
    reason += r.error().text();
    return std::unexpected(invalid_request(reason));
  }
  return std::move(*r);
}

}  // namespace zo_studio
