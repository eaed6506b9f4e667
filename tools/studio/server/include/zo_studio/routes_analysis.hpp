#pragma once
// The analysis, understanding and overview routes: the analysis parameters in force, the state of
// each asset's source file, the `analyze` runs (stoppable through their stop flag), and the two
// slow reads of the installed understanding store, waited for on the blocking pool.

#include <optional>
#include <string>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/run.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_studio/app_state.hpp"
#include "zo_studio/http.hpp"

namespace zo_studio {

// Starts an `analyze` run over the project, or over the one asset when given (not checked against
// the project): the parameters in force with `overrides` merged in (invalid_json when the merge
// does not read as a request; nothing else is touched then), the project loaded, then the run. Its
// job registers its own media backend's stop flag under the run id for as long as the analysis
// works; a stop ends the run as interrupted.
zo_contracts::Result<zo_contracts::RunRecord> start_analysis(const AppState& state, std::string project_id,
                                                             std::optional<std::string> asset_id,
                                                             const zo_contracts::json::Value& overrides);

// GET /api/analysis-options: the AnalysisRequest in force.
void analysis_options(Request req, AppState state, Reply reply);
// GET /api/projects/{id}/analyses: the AssetAnalysisStatus of every asset, in the project's order.
// A source whose file does not answer within the state's route_wait (a mount that stopped
// answering) is io_error naming it.
void analysis_statuses(Request req, AppState state, Reply reply);
// POST /api/projects/{id}/analyses: JSON overrides → the started run.
void analyze_project(Request req, AppState state, Reply reply);
// POST /api/projects/{id}/assets/{asset}/analyses: JSON overrides → the started run.
void analyze_asset(Request req, AppState state, Reply reply);
// GET /api/projects/{id}/overview: the TripOverview of the installed understanding store. Each
// source's tags are read within the state's route_wait: one that does not answer by then (a mount
// that stopped answering) fails it, named ("读取文件 {name} 用时过长").
void trip_overview(Request req, AppState state, Reply reply);
// GET /api/projects/{id}/assets/{asset}/understanding: the asset's UnderstandingPanel.
void understanding_panel(Request req, AppState state, Reply reply);

}  // namespace zo_studio
