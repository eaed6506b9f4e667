#pragma once
// The comment repair agent: one run on the agent runtime's run loop that changes the shot slots of
// a plan the user commented on, and nothing else. The model may search, open windows and submit a
// repair; the first submission that passes every check and applies ends the run at the end of its
// turn. The `Repairer` is the run's whole state, changed only on the run's thread, so it has no lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_agent_runtime/model.hpp"
#include "zo_agent_runtime/run.hpp"
#include "zo_agent_runtime/skill.hpp"
#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/repair/comment.hpp"
#include "zo_contracts/repair/submission.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/tool_context.hpp"
#include "zo_plan_repair/plan_repair.hpp"

namespace zo_creative_agent::repair {

namespace json = zo_contracts::json;
namespace creative = zo_contracts::creative;

// What the repair run hands the agent; borrowed for the whole run.
struct RepairInput {
  creative::CreativeScript script;
  creative::ScriptFill fill;
  std::vector<zo_contracts::repair::ShotComment> comments;  // the open ones, in the run's order
  std::string intent;                                       // the user's intent for the plan
};

// The "comment-repair" skill as the run uses it; borrowed for the whole run.
struct SkillBundle {
  zo_agent_runtime::skill::Skill skill;
  std::string prompt_version;
  std::uint64_t turns = 0;     // limit "turns": the most turns of the run
  std::uint64_t refusals = 0;  // limit "refusals": refused turns tolerated
  json::Value submit_schema;   // from submission_tool_schema
  std::string provider;        // the run's provider and model names
  std::string model;
  std::shared_ptr<const std::atomic<bool>> stop;  // the run's stop flag, if it can be stopped
};

// The last accepted submission: the repaired fill, the trimmed summary, the operations as tidied.
struct AcceptedRepair {
  creative::ScriptFill fill;
  std::string summary;
  std::vector<zo_contracts::repair::RepairOp> ops;

  friend bool operator==(const AcceptedRepair&, const AcceptedRepair&) = default;
};

// A window as (asset id, window id).
using WindowKey = std::pair<std::string, std::string>;
using LookedAt = std::set<WindowKey, std::less<>>;

// What an accepted "submit_repair" gives back: the result shown to the model and the repair.
struct Submitted {
  json::Value result;
  AcceptedRepair repair;
};

class Repairer {
 public:
  using Output = AcceptedRepair;

  Repairer(const RepairInput& input, const ToolContext& tools, const SkillBundle& bundle,
           zo_plan_repair::RepairTargets targets);

  // ---- state (one run) ----
  std::optional<AcceptedRepair> result;
  const RepairInput& input;
  ToolContext tools;
  const SkillBundle& bundle;
  LookedAt looked_at;
  zo_plan_repair::RepairTargets targets;
  std::uint64_t refusals = 0;
  bool refused_this_turn = false;

  // ---- run-loop hooks ----
  void turn_started(std::uint64_t turn);
  std::string thinking() const;
  std::string current_phase() const;  // always "repair"
  bool timed() const;
  std::optional<std::string> running(std::string_view name) const;
  std::string not_offered(std::string_view name) const;
  void after_call(std::string_view name, const json::Value& arguments,
                  const zo_contracts::Result<json::Value>& result);
  void annotate_call(json::Value& entry);
  zo_agent_runtime::run::TurnOutcome<AcceptedRepair> turn_finished(std::uint64_t turn, std::uint64_t& budget);
  std::string next_tool() const;  // "submit_repair"
  zo_contracts::ToolError out_of_turns();
};

// Runs one repair to its end; `transcript` receives every message of the run, whatever the outcome.
zo_contracts::Result<AcceptedRepair> run_repair_agent(zo_agent_runtime::model::ChatModel& model,
                                                      const SkillBundle& bundle, const RepairInput& input,
                                                      const ToolContext& tools, std::vector<json::Value>& transcript);

}  // namespace zo_creative_agent::repair
