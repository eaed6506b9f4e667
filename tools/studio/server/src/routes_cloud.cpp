// The cloud routes.
#include "zo_studio/routes_cloud.hpp"

#include <utility>

#include "answer.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/runs.hpp"
#include "zo_workflows/cloud/mode.hpp"

namespace zo_studio::cloud {

namespace mode = zo_workflows::cloud::mode;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::json::Value;
using zo_workflows::cloud::client::CloudClient;

namespace {

// The answer when a blocking task of these routes throws, shared by all that use the pool.
constexpr const char* kPanic = "云端设置任务异常终止";

}  // namespace

// The settings are loaded anew at each call, so a change of mode counts from the next call on. An
// empty result means local mode, which callers use as their test before they ask the service for
// anything.
std::optional<CloudClient> hosted(const std::filesystem::path& resources) {
  return mode::client(resources, mode::load_settings());
}

// Fixes the answer type to a plain JSON value, so the service's answer is passed on without a
// record type of its own.
Result<Value> get_json(const CloudClient& client, std::string_view path) {
  return zo_workflows::cloud::client::get_json<Value>(client, path);
}

// Answered directly on the calling thread from the loaded settings, unlike the routes below, which
// go through the blocking pool.
void status_route(Request, AppState state, Reply reply) {
  reply(json_response(mode::status(state.resources(), mode::load_settings())));
}

void sign_in_route(Request req, AppState state, Reply reply) {
  auto body = json_body_as<SignIn>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  answer_blocking<mode::CloudStatus>(
      kPanic,
      [resources = state.resources(), body = std::move(*body)]() {
        // The view points into the body that the lambda owns, so it stays valid for the whole
        // call. With no url in the body it stays empty, and sign_in is told that none was given.
        std::optional<std::string_view> url;
        if (body.url) url = *body.url;
        return mode::sign_in(resources, url, body.token);
      },
      std::move(reply));
}

void sign_out_route(Request, AppState state, Reply reply) {
  // The resources path is taken before the task is queued, so the task holds a path and not the
  // whole state.
  answer_blocking<mode::CloudStatus>(
      kPanic, [resources = state.resources()]() { return mode::sign_out(resources); }, std::move(reply));
}

// Only the mode leaves the parsed body; a body that does not parse is refused before the task is
// queued.
void mode_route(Request req, AppState state, Reply reply) {
  auto body = json_body_as<Choice>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  answer_blocking<mode::CloudStatus>(
      kPanic, [resources = state.resources(), chosen = body->mode]() { return mode::choose(resources, chosen); },
      std::move(reply));
}

void usage_route(Request, AppState state, Reply reply) {
  answer_blocking<Value>(
      kPanic,
      [resources = state.resources()]() -> Result<Value> {
        // Looked up inside the task, so the mode that counts is the one set when the task runs. In
        // local mode the route ends with invalid_request and no usage is asked for.
        auto client = hosted(resources);
        if (!client) return std::unexpected(ToolError("invalid_request", "本机模式没有云端用量"));
        return get_json(*client, "/v1/usage");
      },
      std::move(reply));
}

void check_route(Request, AppState state, Reply reply) {
  answer_blocking<std::vector<mode::CheckStep>>(
      kPanic, [resources = state.resources()]() { return mode::check(resources); }, std::move(reply));
}

}  // namespace zo_studio::cloud
