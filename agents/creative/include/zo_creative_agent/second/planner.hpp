#pragma once
// The second-generation planner: one planning run on the agent runtime's run loop. The model first
// gets a script accepted ("script" phase), then fills its beats with shots ("fill" phase). The
// `Planner` is the run's whole state; the hooks, the tool bodies and the matching change it, one
// after another on the run's thread, so it has no lock.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_agent_runtime/model.hpp"
#include "zo_agent_runtime/run.hpp"
#include "zo_agent_runtime/skill.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/records.hpp"
#include "zo_creative_agent/second/matching.hpp"
#include "zo_creative_agent/story_guide.hpp"
#include "zo_creative_agent/tool_context.hpp"
#include "zo_scene_groups/scene_groups.hpp"
#include "zo_search/index.hpp"

namespace zo_creative_agent::second {

namespace json = zo_contracts::json;
namespace creative = zo_contracts::creative;

// What a submission body gives back: the tool result, and the complete fill when the plan is done.
struct Submitted {
  json::Value result;
  std::optional<std::vector<creative::BeatFill>> complete;
};

// A refused "submit_script": its refusal message and its arguments.
struct RefusedScript {
  std::string message;
  json::Value arguments;
};

// One search made while a tool call ran, for that call's trace.
struct SearchTrace {
  std::string need;
  std::uint64_t ms = 0;
};

class Planner {
 public:
  using Output = AgentOutcome;

  // Every field empty, every count 0; `story_required` from the options, the skill from the options
  // (which must hold one), the scene-group index built from the catalog.
  Planner(const AgentInput& input, const ToolContext& tools, const AgentOptions& options);

  // ---- state (one run) ----
  std::optional<std::uint64_t> accepted_to_fill;
  std::optional<creative::CreativeScript> script;
  std::vector<StoryGuide> guides_read;
  std::vector<std::string> beats_to_fill;
  std::vector<creative::BeatFill> kept_fills;
  std::vector<creative::BeatFill> fills;
  std::vector<SearchTrace> searches;
  std::vector<std::string> refusals;  // at most four, oldest first
  zo_scene_groups::GroupIndex group_index;
  std::optional<zo_contracts::ToolError> search_error;
  std::optional<RefusedScript> refused_script;
  std::optional<std::vector<creative::BeatFill>> completed_fill;
  std::optional<std::vector<std::string>> questions;
  const AgentInput& input;
  ToolContext tools;
  const AgentOptions& options;
  const zo_agent_runtime::skill::Skill& skill;
  std::map<std::string, std::vector<second::Matched>, std::less<>> beat_matches;
  std::set<std::string, std::less<>> offered_beats;
  std::map<std::string, std::vector<zo_search::index::SearchHit>, std::less<>> search_cache;
  std::map<std::string, std::uint64_t, std::less<>> revisions;
  std::uint64_t searches_used = 0;
  std::uint64_t search_budget = 0;
  std::uint64_t turns_used = 0;
  std::uint64_t script_refusals = 0;
  std::uint64_t fill_refusals = 0;
  bool styles_listed = false;
  bool story_required = false;
  bool refusal_not_counted = false;
  bool turn_script_refused = false;
  bool turn_fill_refused = false;

  // ---- run-loop hooks ----
  void turn_started(std::uint64_t turn);
  std::string thinking() const;
  std::string current_phase() const;  // "script" until a script is accepted, then "fill"
  bool timed() const;
  std::optional<std::string> running(std::string_view name) const;
  std::string not_offered(std::string_view name) const;
  void after_call(std::string_view name, const json::Value& arguments,
                  const zo_contracts::Result<json::Value>& result);
  void annotate_call(json::Value& entry);
  zo_agent_runtime::run::TurnOutcome<AgentOutcome> turn_finished(std::uint64_t turn, std::uint64_t& budget);
  std::string next_tool() const;  // "submit_script" before a script, "submit_fill" after
  zo_contracts::ToolError out_of_turns();
  // The give-up message from a skill fragment and the recorded refusals.
  std::string gave_up_text(std::string_view fragment) const;

  // ---- tool bodies ----
  zo_contracts::Result<Submitted> submit_script(const json::Value& arguments);
  zo_contracts::Result<json::Value> revise_beats(const json::Value& arguments);
  zo_contracts::Result<Submitted> submit_fill(const json::Value& arguments);
  zo_contracts::Result<json::Value> get_story_guide(const json::Value& arguments);
  json::Value list_styles();

  // ---- fill bookkeeping ----
  // Removes the fills of the given beats whose recommended shots clash with used shots; their ids.
  std::vector<std::string> drop_clashing(const creative::CreativeScript& script,
                                         const std::set<std::string, std::less<>>& beat_ids);

  // ---- matching ----
  // The music's cue step when the brief plans on cues and the step is known.
  std::optional<std::int64_t> cue_step() const;
  // The search callback of matching: counts, reports and traces every search.
  zo_contracts::Result<std::vector<zo_search::index::SearchHit>> search_need(std::string_view need,
                                                                      std::optional<zo_contracts::MediaKind> kind);
  // Matches one beat's visual needs; a search failure is also kept in `search_error`.
  zo_contracts::Result<std::vector<second::Matched>> match_needs(const creative::ScriptBeat& beat);
  // Candidate windows for the next (at most four) beats to fill that were not offered yet.
  zo_contracts::Result<json::Value> candidates_for_unfilled();
};

// Runs one planning run to its end; `progress` is written whatever the outcome, so the
// caller keeps an accepted script, the fills and the last refused draft.
zo_contracts::Result<AgentOutcome> run_planner(zo_agent_runtime::model::ChatModel& model, const AgentOptions& options,
                                               const AgentInput& input, const ToolContext& tools,
                                               std::vector<json::Value>& transcript, AgentProgress& progress);

}  // namespace zo_creative_agent::second
