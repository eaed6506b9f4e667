#pragma once
// The planning run: a brief (or an edited script of a draft plan) becomes a saved plan through the
// material preparation, the creative agent and plan saving, with resumable progress when the agent
// gives up. Also the two small helpers it shares with the repair run.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_agent_runtime/model.hpp"
#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/plan.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/records.hpp"
#include "zo_creative_agent/tool_context.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_provider/provider_process.hpp"
#include "zo_search/service.hpp"
#include "zo_workflows/creative/materials.hpp"
#include "zo_workflows/model_stop.hpp"

namespace zo_workflows::creative {

// What a run calls outside this process; each defaults to the real one.
struct PlanHooks {
  using StartProvider =
      std::function<zo_contracts::Result<std::shared_ptr<zo_provider::ProviderProcess>>(const std::filesystem::path&)>;
  using RunAgent = std::function<zo_contracts::Result<zo_creative_agent::AgentOutcome>(
      const std::shared_ptr<zo_agent_runtime::model::ChatModel>& model, const zo_creative_agent::AgentOptions& options,
      const zo_creative_agent::AgentInput& input, const zo_creative_agent::ToolContext& tools,
      std::vector<zo_contracts::json::Value>& transcript, zo_creative_agent::AgentProgress& progress)>;

  StartProvider start_provider;  // empty: ProviderProcess::start
  RunAgent run_agent;            // empty: run_creative_agent_with_progress
};

// One planning run; its log's run id names the plan. The plan record carries the completed brief
// (requirements, planner, clip_speed, feedback); `brief` stays as given. With `edited_script` the brief must name a draft plan; every
// refusal of such a run comes before anything is written. With `stop`, a stop while the run waits
// on its model or prepares its material (understanding, catalog) ends it with cancelled before its
// plan or progress is saved; for the stop to reach the understanding's model calls and media work,
// its flag is the media backend's (`media.stop()`). Blocking.
zo_contracts::Result<zo_contracts::creative::PlanRecord> plan_with(
    const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& media,
    std::shared_ptr<zo_search::SearchBackend> search, const PlanUnderstanding& understanding,
    std::string_view project_id, const zo_contracts::creative::CreativeBrief& brief,
    std::optional<zo_contracts::creative::CreativeScript> edited_script, const zo_observability::RunLog& log,
    const PlanHooks& hooks = {}, const ModelStop& stop = {});

// The earlier plan's beat fills for the beats of `edited` that did not change against `previous`,
// as far as they still pass the slot checks for the catalog.
std::vector<zo_contracts::creative::BeatFill> carry_fills(const zo_contracts::creative::CreativeScript& edited,
                                                          const zo_contracts::creative::CreativeScript& previous,
                                                          const std::vector<zo_contracts::creative::BeatFill>& fills,
                                                          const zo_contracts::creative::PlanCatalog& catalog);

// One compact JSON text per value, each ended by a line feed (a transcript file's bytes).
std::string value_lines(const std::vector<zo_contracts::json::Value>& values);

}  // namespace zo_workflows::creative
