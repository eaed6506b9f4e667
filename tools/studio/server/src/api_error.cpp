#include "zo_studio/api_error.hpp"

#include <array>
#include <cstdio>
#include <new>

#include "zo_basics/data_path.hpp"

namespace zo_studio {

unsigned status_for(std::string_view code) {
  static constexpr std::array<std::string_view, 3> server = {"io_error", "storage_error", "tool_unavailable"};
  static constexpr std::array<std::string_view, 5> missing = {"not_found", "source_missing", "plan_not_found",
                                                              "asset_not_found", "comment_not_found"};
  static constexpr std::array<std::string_view, 12> conflict = {
      "plan_stale",       "plan_legacy", "plan_in_use",       "project_busy",        "plan_not_draft",
      "comment_applied",  "version_conflict", "plan_not_current", "run_not_stoppable", "plan_not_restorable",
      "plan_not_commentable", "media_refreshing"};
  for (auto c : server)
    if (c == code) return 500;
  for (auto c : missing)
    if (c == code) return 404;
  for (auto c : conflict)
    if (c == code) return 409;
  if (code == "server_stopping") return 503;  // work the stopping server no longer takes
  if (code == "resource_exhausted") return 503;  // memory, threads or descriptors short: try again
  return 400;
}

std::string error_body(const zo_contracts::ToolError& e) {
  auto text = zo_contracts::to_json(e);
  if (text) return std::move(*text);
  // Text that is not valid UTF-8 cannot be written as JSON: send it with the bad bytes replaced.
  zo_contracts::ToolError clean(zo_basics::lossy_utf8(e.code), zo_basics::lossy_utf8(e.message));
  if (e.details) clean.details = zo_basics::lossy_utf8(*e.details);
  return zo_contracts::to_json(clean).value_or(R"({"code":"internal_error","message":"","details":null})");
}

Response ApiError::into_response() && {
  return Response::json(error_body(error), status_for(error.code));
}

namespace {

// The answer for memory short, made while memory was there: copying it takes a few bytes at most.
const Response& memory_short_response() {
  static const Response prepared =
      ApiError(zo_contracts::out_of_memory("this request")).into_response();
  return prepared;
}

}  // namespace

void prepare_thrown_responses() { (void)memory_short_response(); }

Response thrown_response(const std::exception& e) {
  try {
    if (auto short_of = zo_contracts::resource_error_of("this request", e))
      return ApiError(*std::move(short_of)).into_response();
    return Response(500);
  } catch (const std::bad_alloc&) {
    return memory_short_response();
  }
}

void answer_thrown(const Reply& reply, const std::exception* e) noexcept {
  if (e) std::fprintf(stderr, "request handler failed: %s\n", e->what());
  else std::fprintf(stderr, "request handler failed\n");
  try {
    reply(e ? thrown_response(*e) : Response(500));
  } catch (const std::exception& again) {
    std::fprintf(stderr, "cannot answer a failed request: %s\n", again.what());
  } catch (...) {
    std::fprintf(stderr, "cannot answer a failed request\n");
  }
}

}  // namespace zo_studio
