#include "zo_studio/routes_cloud.hpp"

#include "answer.hpp"

namespace zo_studio::cloud {

void status_route(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void sign_in_route(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void sign_out_route(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void mode_route(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void usage_route(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void check_route(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}

}  // namespace zo_studio::cloud

namespace zo_studio::cloud {
std::optional<zo_workflows::cloud::client::CloudClient> hosted(const std::filesystem::path&) { return std::nullopt; }
zo_contracts::Result<zo_contracts::json::Value> get_json(const zo_workflows::cloud::client::CloudClient&,
                                                         std::string_view) {
  return std::unexpected(zo_contracts::ToolError("internal_error", "not built"));
}
}  // namespace zo_studio::cloud
