#include "zo_studio/routes_plans.hpp"

#include "answer.hpp"

namespace zo_studio {

void list_styles(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void start_plan(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void list_plans(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void get_plan(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void delete_plan(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void add_plan_comment(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void delete_plan_comment(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}
void repair_plan(Request, AppState, Reply reply) {
  reply(error_response(zo_contracts::ToolError("internal_error", "not built")));
}

}  // namespace zo_studio
