#pragma once
// The records of one planning run: what is to be planned, how, what a run gives back, how far it
// got, and the refused script kept for a later run. Both planner generations take them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zo_agent_runtime/skill.hpp"
#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/speed.hpp"

namespace zo_creative_agent {

// A refused script submission: its arguments unchanged and the refusal message listing its
// problems. Both keys are required when read.
struct ScriptDraft {
  zo_contracts::json::Value script;
  std::string problems;

  friend bool operator==(const ScriptDraft&, const ScriptDraft&) = default;
};
ZO_RECORD(ScriptDraft, ZO_F(script), ZO_F(problems))

// The plan a run revises: its script and its beat fills.
struct PreviousPlan {
  zo_contracts::creative::CreativeScript script;
  std::vector<zo_contracts::creative::BeatFill> fills;
};

// What is to be planned.
struct AgentInput {
  // Fills kept from an earlier run for beats of `fixed_script`; those beats are not filled again.
  std::vector<zo_contracts::creative::BeatFill> kept_fills;
  zo_contracts::creative::CreativeBrief brief;
  std::string history;  // the project's earlier creative record, possibly empty
  std::optional<PreviousPlan> previous_plan;
  // A script that must not change: the run only fills its beats without a fill.
  std::optional<zo_contracts::creative::CreativeScript> fixed_script;
  std::optional<ScriptDraft> draft;  // last refused script of an interrupted run
  bool resumed = false;              // fixed_script was saved from an interrupted run
};

// How to plan.
struct AgentOptions {
  std::optional<zo_contracts::SpeedConfig> speed;  // present when the brief turns clip speed on
  std::string provider;
  std::string model;
  std::string system;  // the system prompt
  std::optional<zo_agent_runtime::skill::Skill> skill;  // the planning skill (second generation)
  zo_contracts::json::Value script_schema;  // parameters of "submit_script"
  zo_contracts::json::Value fill_schema;    // parameters of "submit_fill"
  std::uint32_t max_turns = 0;
  std::uint32_t max_refusals = 0;  // turns with a refused submission tolerated
  bool second_generation = false;
  bool story_flag = false;  // passed on to the second generation's story check
  std::shared_ptr<const std::atomic<bool>> stop;  // the run's stop flag, if it can be stopped
};

// A finished run: the accepted script, the completed fill and the versions of the story guides of
// the script's kind that the run loaded (load order, consecutive duplicates removed).
struct Finished {
  zo_contracts::creative::CreativeScript script;
  std::vector<zo_contracts::creative::BeatFill> fill;
  std::vector<std::string> guide_versions;
};

// A run that ended on one to three questions for the user.
struct Questions {
  std::vector<std::string> questions;
};

using AgentOutcome = std::variant<Finished, Questions>;

// How far a run got; filled after every run, whatever its outcome.
struct AgentProgress {
  std::optional<zo_contracts::creative::CreativeScript> script;
  std::vector<zo_contracts::creative::BeatFill> fills;  // kept fills, then this run's
  std::optional<ScriptDraft> draft;
};

}  // namespace zo_creative_agent
