#pragma once
// The comment repair run: a draft or confirmed plan with open comments goes to the comment-repair
// agent, which changes only the commented slots, and the result is saved as a new draft version of
// the plan (its record marked with the repair it came from). The source plan keeps its files; only
// its comments become "applied".

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "zo_agent_runtime/model.hpp"
#include "zo_contracts/creative/plan.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/repair/repairer.hpp"
#include "zo_creative_agent/tool_context.hpp"
#include "zo_editor/project.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_provider/provider_process.hpp"
#include "zo_search/service.hpp"
#include "zo_workflows/model_stop.hpp"

namespace zo_workflows::repair {

// Starts the run's own model-provider worker for the store's root folder.
using ProviderStarter =
    std::function<zo_contracts::Result<std::shared_ptr<zo_provider::ProviderProcess>>(const std::filesystem::path& root)>;

// Runs the repair agent to its end, filling the transcript whatever the outcome.
using RepairAgentRunner = std::function<zo_contracts::Result<zo_creative_agent::repair::AcceptedRepair>(
    zo_agent_runtime::model::ChatModel& model, const zo_creative_agent::repair::SkillBundle& bundle,
    const zo_creative_agent::repair::RepairInput& input, const zo_creative_agent::ToolContext& tools,
    std::vector<zo_contracts::json::Value>& transcript)>;

// The run's outside parts; the defaults are the real worker and the real agent.
struct RepairRunners {
  ProviderStarter start_provider = &zo_provider::ProviderProcess::start;
  RepairAgentRunner run_agent = &zo_creative_agent::repair::run_repair_agent;
};

// Repairs the plan `run_id` of the project by its open comments into a new draft plan whose run id
// is the log's. Declares the steps "repairing" and "saving". Refusals, in order:
// plan_not_commentable, plan_legacy, no_comments, comment_target_missing, configuration,
// no_understood_assets, the agent's own (its transcript is written first); every other service's
// error passes through. A failure before the plan is registered leaves no plan behind (files of
// the new folder stay); the comments are settled only after it is registered. `search` (not null)
// answers the agent's searches. With `stop`, a stop while the run waits on its model ends it with
// cancelled before anything of the new plan but its transcript is written.
zo_contracts::Result<zo_contracts::creative::PlanRecord> repair_comments(
    const zo_editor::project::Editor& store, std::shared_ptr<zo_search::SearchBackend> search,
    std::string_view project_id, std::string_view run_id, const zo_observability::RunLog& log,
    const RepairRunners& runners = {}, const ModelStop& stop = {});

}  // namespace zo_workflows::repair
