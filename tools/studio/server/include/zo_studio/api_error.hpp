#pragma once
// Every failure a handler reports reaches the client in one form: a status chosen by the error's
// code and the JSON body {"code","message","details"}.

#include <string_view>

#include "zo_contracts/tool_error.hpp"
#include "zo_studio/http.hpp"

namespace zo_studio {

// The status of an error code, by exact comparison; every code not listed answers 400.
unsigned status_for(std::string_view code);

struct ApiError {
  zo_contracts::ToolError error;

  ApiError(zo_contracts::ToolError e) : error(std::move(e)) {}  // NOLINT: every ToolError converts
  // The reply: the code's status, "content-type: application/json" and the compact body.
  Response into_response() &&;
};

// The body alone: {"code":…,"message":…,"details":… or null}, non-ASCII text unescaped.
std::string error_body(const zo_contracts::ToolError& e);

}  // namespace zo_studio
