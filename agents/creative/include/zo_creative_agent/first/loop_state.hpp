#pragma once
// The state of one first-generation planning run: what the model has had accepted, what it has
// looked at and the refusals it collected. Built by the entry, changed by the loop and the two
// submission bodies, read back by the entry to save partial progress. One run, one thread.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zo_agent_runtime/model.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/records.hpp"
#include "zo_creative_agent/refusal_notes.hpp"
#include "zo_creative_agent/story_guide.hpp"
#include "zo_creative_agent/tool_context.hpp"
#include "zo_scene_groups/scene_groups.hpp"

namespace zo_creative_agent {

// The most recent refused "submit_script" since the last accepted one.
struct RefusedScript {
  zo_contracts::json::Value arguments;
  std::string message;
};

struct Loop {
  std::optional<zo_contracts::creative::CreativeScript> script;
  std::vector<StoryGuide> guides_read;  // load order
  std::vector<std::string> beats_to_fill;
  std::vector<zo_contracts::creative::BeatFill> kept_fills;
  std::vector<zo_contracts::creative::BeatFill> fills;
  std::vector<std::string> refusals;  // at most kKeptRefusals, oldest first
  zo_scene_groups::GroupIndex group_index;
  std::optional<RefusedScript> refused_script;
  const AgentInput& input;
  ToolContext tools;
  std::set<std::pair<std::string, std::string>> looked_at;  // (asset id, window id)
  bool styles_listed = false;

  // Per turn, cleared at the start of every turn with tool calls.
  std::optional<std::vector<std::string>> questions;
  std::optional<std::vector<zo_contracts::creative::BeatFill>> completed_fill;
  bool turn_refused = false;

  // Per run.
  std::uint32_t turn = 0;
  std::uint32_t refusal_count = 0;
  bool nudge_available = true;

  // Script phase, nothing read or looked at yet; the scene groups of the context's catalog.
  Loop(const AgentInput& input, ToolContext tools);

  // Turns against the model until a plan, questions or a failure. Appends every message to
  // `transcript` (with timings) and the conversation to `messages`, which starts with the opening.
  zo_contracts::Result<AgentOutcome> run(const AgentOptions& options, zo_agent_runtime::model::ChatModel& model,
                                         std::vector<zo_contracts::json::Value>& transcript,
                                         std::vector<zo_contracts::json::Value>& messages);

  // The submitted beats whose recommended shots reuse footage taken by another beat or by an
  // earlier slot of their own, in script order; their fills leave `fills`.
  std::vector<std::string> drop_clashing(const zo_contracts::creative::CreativeScript& script,
                                         const std::set<std::string>& submitted);
};

// The body of "submit_script": reads, completes and checks the script; refused with every problem
// at once, or accepted with the fills kept from the plan being revised and the beats still to fill.
// A refusal leaves the state as it was.
zo_contracts::Result<zo_contracts::json::Value> submit_script(Loop& loop, const zo_contracts::json::Value& arguments);

// The body of "submit_fill": tidies and checks some beats' fills and stores those that pass; once
// every beat is filled, merges and checks the whole fill and sets `completed_fill`.
zo_contracts::Result<zo_contracts::json::Value> submit_fill(Loop& loop, const zo_contracts::json::Value& arguments);

// Which assets the recommended shots use so far, and the shooting days used and not used yet.
zo_contracts::json::Value days_report(const Loop& loop);

// The beat ids of the fills.
std::set<std::string> filled_beat_ids(std::span<const zo_contracts::creative::BeatFill> fills);

}  // namespace zo_creative_agent
