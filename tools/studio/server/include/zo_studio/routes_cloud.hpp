#pragma once
// The cloud routes: status, sign-in and sign-out, the mode switch, the usage and the connection
// check, each a thin layer over the cloud mode operations run on the blocking pool.

#include <optional>
#include <string>
#include <string_view>

#include "zo_contracts/json/record.hpp"
#include "zo_studio/app_state.hpp"
#include "zo_studio/http.hpp"
#include "zo_workflows/cloud/client.hpp"
#include "zo_workflows/cloud/settings.hpp"

namespace zo_studio::cloud {

// POST /api/cloud/sign-in. The token is never logged or echoed.
struct SignIn {
  std::optional<std::string> url;
  std::string token;
};
ZO_RECORD(SignIn, ZO_F(url), ZO_F(token))

// POST /api/cloud/mode
struct Choice {
  zo_workflows::cloud::mode::Mode mode = zo_workflows::cloud::mode::Mode::dev;
};
ZO_RECORD(Choice, ZO_F(mode))

// The cloud client when the saved settings put the cloud service in use, else none.
std::optional<zo_workflows::cloud::client::CloudClient> hosted(const std::filesystem::path& resources);
// An authenticated GET read as a plain JSON value.
zo_contracts::Result<zo_contracts::json::Value> get_json(const zo_workflows::cloud::client::CloudClient& client,
                                                         std::string_view path);

void status_route(Request req, AppState state, Reply reply);    // GET /api/cloud
void sign_in_route(Request req, AppState state, Reply reply);   // POST /api/cloud/sign-in
void sign_out_route(Request req, AppState state, Reply reply);  // POST /api/cloud/sign-out
void mode_route(Request req, AppState state, Reply reply);      // POST /api/cloud/mode
void usage_route(Request req, AppState state, Reply reply);     // GET /api/cloud/usage
void check_route(Request req, AppState state, Reply reply);     // POST /api/cloud/check

}  // namespace zo_studio::cloud
