#pragma once
// How the route handlers answer: a record as JSON with 200, or its error as an ApiError.

#include <utility>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_studio/api_error.hpp"
#include "zo_studio/http.hpp"

namespace zo_studio {

inline Response error_response(zo_contracts::ToolError e) { return ApiError(std::move(e)).into_response(); }

template <class T>
Response json_response(const T& record) {
  auto text = zo_contracts::to_json(record);
  if (!text) return error_response(std::move(text).error());
  return Response::json(std::move(*text));
}

template <class T>
Response answer(zo_contracts::Result<T> r) {
  if (!r) return error_response(std::move(r).error());
  return json_response(*r);
}

}  // namespace zo_studio
