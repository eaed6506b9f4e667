#pragma once
// The last phase of a planning run: the completed brief and the agent's outcome (a script with its
// fill, or questions for the user) become a plan of the project, written into the plan folder and
// registered with the project store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/plan.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_workflows/plans.hpp"
#include "zo_workflows/repair/comments.hpp"

namespace zo_workflows::creative {

// The agent finished with a script and its fill.
struct PlannedScript {
  zo_contracts::creative::CreativeScript script;
  zo_contracts::creative::ScriptFill fill;
  std::vector<std::string> prompt_versions;  // the version texts the agent reports, in order
};

// The agent finished with questions for the user.
struct PlanQuestions {
  std::vector<std::string> questions;
};

using PlanOutcome = std::variant<PlannedScript, PlanQuestions>;

struct SaveInput {
  zo_contracts::creative::CreativeBrief brief;  // completed
  std::filesystem::path folder;                 // "plans/<run id>" of the run, made already
  bool edited_script = false;                   // the script came from the user's edit
  bool resumed = false;                         // an accepted script was taken up from saved progress
  std::optional<zo_contracts::creative::PlanRecord> previous;
  std::vector<std::filesystem::path> consumed;  // progress files taken up, removed once saved
  std::optional<std::vector<std::string>> unfilled_beats;  // edited script: beats left without fill
  // The version text of the agent's system prompt; none when no agent ran.
  std::optional<std::string> system_prompt_version;
  PlanOutcome outcome;
  // Empty: comments stay with the earlier plan.
  plans::CarryComments carry_comments;
  // The ids of the earlier plan's open comments the run read; only these move.
  std::vector<std::string> comments_read;
};

// Writes "brief.json", "song.json" (when music applies), "script.json" and "fill.json", registers
// the plan, carries the comments of a previous plan into a draft, removes the consumed progress
// files and records "plan_generated". Any failure but the progress removal ends the run.
zo_contracts::Result<zo_contracts::creative::PlanRecord> save_plan(const zo_editor::project::Editor& store,
                                                                   std::string_view project_id, const DataRoot& root,
                                                                   const zo_observability::RunLog& log,
                                                                   SaveInput input);

}  // namespace zo_workflows::creative
