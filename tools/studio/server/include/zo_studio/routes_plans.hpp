#pragma once
// The planning routes (styles, starting a plan, listing, loading and deleting plans) and the
// comment and repair routes of a plan.

#include <optional>
#include <string>

#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/run.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_studio/app_state.hpp"
#include "zo_studio/http.hpp"

namespace zo_studio {

// The installed planner may be the cloud's, which syncs and calls the service: every route that
// asks it runs on the blocking pool, and a throw there is answered with this message.
inline constexpr const char* kPlanTaskPanic = "方案任务异常终止";

void list_styles(Request req, AppState state, Reply reply);          // GET /api/styles
void start_plan(Request req, AppState state, Reply reply);           // POST /api/projects/{id}/plans
void list_plans(Request req, AppState state, Reply reply);           // GET /api/projects/{id}/plans
void get_plan(Request req, AppState state, Reply reply);             // GET …/plans/{run}
void delete_plan(Request req, AppState state, Reply reply);          // DELETE …/plans/{run}
void add_plan_comment(Request req, AppState state, Reply reply);     // POST …/plans/{run}/comments
void delete_plan_comment(Request req, AppState state, Reply reply);  // DELETE …/plans/{run}/comments/{comment}
void repair_plan(Request req, AppState state, Reply reply);          // POST …/plans/{run}/repair

// Starts a "creative_plan" run of the project (which must load) with the brief as given and, for
// a script edit, the script to start from: the new run's record, answered once the job is on the
// pool. The job holds the search models for its whole call of the installed planner.
zo_contracts::Result<zo_contracts::RunRecord> start_plan_run(const AppState& state, std::string project_id,
                                                             zo_contracts::creative::CreativeBrief brief,
                                                             std::optional<zo_contracts::creative::CreativeScript> script);

}  // namespace zo_studio
