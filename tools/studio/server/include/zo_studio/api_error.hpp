#pragma once
// Every failure a handler reports reaches the client in one form: a status chosen by the error's
// code and the JSON body {"code","message","details"}; so does a handler's throw.

#include <exception>
#include <string_view>
#include <utility>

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

// The answer to a handler that threw `e`: resource_exhausted (503) for memory or a thread the
// system did not give, else an empty 500. Memory short for the answer itself gives the answer for
// memory short made at start-up (prepare_thrown_responses).
Response thrown_response(const std::exception& e);

// Makes the answer for memory short before it is needed. Called once at start-up.
void prepare_thrown_responses();

// A handler's throw (`e`, null when it threw no std::exception) written to stderr and answered
// through `reply` as thrown_response says. Never throws: when not even that answer can be handed
// over, the reply is left uncalled and the connection closes once the reply is dropped.
void answer_thrown(const Reply& reply, const std::exception* e) noexcept;

// Calls `handle`, the handling of one request; a throw out of it is answered by answer_thrown,
// wherever the handler runs: a bug of the handler (500), or memory or a thread that could not be
// had (503).
template <class F>
void run_guarded(const Reply& reply, F&& handle) {
  try {
    std::forward<F>(handle)();
  } catch (const std::exception& e) {
    answer_thrown(reply, &e);
  } catch (...) {
    answer_thrown(reply, nullptr);
  }
}

}  // namespace zo_studio
