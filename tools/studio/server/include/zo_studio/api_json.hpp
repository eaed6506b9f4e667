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

// A body the reader refused: a syntax error gives the parser's message, a shape error the path of
// the failing member before it.
zo_contracts::ToolError invalid_body(const zo_contracts::json::Error& e);

// The body read into a record in one pass, straight from the request's bytes.
template <class T>
zo_contracts::Result<T> json_body_as(const Request& req) {
  std::string_view text = ZO_TRY(json_body_text(req));
  auto r = zo_contracts::json::parse<T>(text, {.track_path = true});
  if (!r) return std::unexpected(invalid_body(r.error()));
  return std::move(*r);
}

// The body as any JSON value.
inline zo_contracts::Result<zo_contracts::json::Value> json_body(const Request& req) {
  return json_body_as<zo_contracts::json::Value>(req);
}

}  // namespace zo_studio
