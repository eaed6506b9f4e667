#pragma once
// The planning routes (styles, starting a plan, listing, loading and deleting plans) and the
// comment and repair routes of a plan.

#include "zo_studio/app_state.hpp"
#include "zo_studio/http.hpp"

namespace zo_studio {

void list_styles(Request req, AppState state, Reply reply);          // GET /api/styles
void start_plan(Request req, AppState state, Reply reply);           // POST /api/projects/{id}/plans
void list_plans(Request req, AppState state, Reply reply);           // GET /api/projects/{id}/plans
void get_plan(Request req, AppState state, Reply reply);             // GET …/plans/{run}
void delete_plan(Request req, AppState state, Reply reply);          // DELETE …/plans/{run}
void add_plan_comment(Request req, AppState state, Reply reply);     // POST …/plans/{run}/comments
void delete_plan_comment(Request req, AppState state, Reply reply);  // DELETE …/plans/{run}/comments/{comment}
void repair_plan(Request req, AppState state, Reply reply);          // POST …/plans/{run}/repair

}  // namespace zo_studio
