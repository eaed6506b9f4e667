/*
 * Runs the planning conversation from the brief to a finished fill and holds the hooks that the
 * agent loop calls on the planner. The run checks its inputs and skill texts, prepares the opening
 * message and hands the planner to the loop. Tool calls leave flags and results on the planner;
 * the end of each turn turns them into an error, a wider turn budget, an outcome or another turn.
 * Whatever the loop returns, the script and fills reached so far are copied out for the caller.
 */
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "zo_contracts/json/object_of.hpp"
#include "zo_creative_agent/refusal_notes.hpp"
#include "zo_creative_agent/second/planner.hpp"
#include "zo_creative_agent/second/texts.hpp"
#include "zo_creative_agent/second/tools.hpp"
#include "zo_creative_tools/brief_ext.hpp"
#include "zo_creative_tools/refusals.hpp"
#include "zo_creative_tools/revisions.hpp"

namespace zo_creative_agent::second {

using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

// Every fragment the run may need, checked before the first model call, in this order.
constexpr std::array<std::string_view, 5> kRunFragments{
    "loop.not_offered_before_script", "loop.not_offered_after_script", "loop.gave_up_refused",
    "loop.gave_up_turns",            "loop.refusals"};
// The limits read while the run goes on (budget widening, giving up), checked at start as well.
constexpr std::array<std::string_view, 2> kRunLimits{"turns_max", "script_refusals"};

// The calls whose refusals are noted and counted towards giving up; other failing tools only reach
// the resource failure record.
bool is_submission(std::string_view name) {
  return name == "submit_script" || name == "revise_beats" || name == "submit_fill";
}

// ⌈a/b⌉ for b > 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// Refused turns of filling tolerated before giving up: grows with the beats to fill, from 6 to 12.
std::uint64_t fill_refusal_limit(std::uint64_t beats) {
  // Up to 8 beats give 4 + 2 = 6, 10 beats give 2 * 3 + 2 = 8, and 17 or more reach the cap of 10
  // + 2 = 12.
  return std::min<std::uint64_t>(std::max<std::uint64_t>(4, 2 * ceil_div(beats, 4)), 10) + 2;
}

// Allows two and a half turns per beat, rounded up, plus four. At turn 3 with 10 beats that is 3 +
// 25 + 4 = 32; a larger configured number of turns wins, but turns_max caps both.
std::uint64_t widened_budget(std::uint64_t turn, std::uint64_t to_fill, std::uint64_t turns_max,
                             std::uint64_t options_turns) {
  return std::min(turns_max, std::max(options_turns, turn + ceil_div(5 * to_fill, 2) + 4));
}

}  // namespace

// Clears what belongs to a single turn. The refusal totals are left alone, since they are compared
// with limits across turns.
void Planner::turn_started(std::uint64_t turn) {
  turns_used = turn;
  completed_fill.reset();
  questions.reset();
  turn_script_refused = false;
  turn_fill_refused = false;
}

std::string Planner::thinking() const {
  if (!script) return refused_script ? "助手修改脚本" : "助手构思脚本";
  // Counts only new fills: beats_to_fill already leaves out the beats covered by kept ones.
  const auto unfilled = std::count_if(beats_to_fill.begin(), beats_to_fill.end(), [this](const std::string& id) {
    return std::none_of(fills.begin(), fills.end(), [&id](const creative::BeatFill& f) { return f.beat_id == id; });
  });
  if (unfilled == 0) return "助手挑选镜头";
  return fmt::format("助手挑选镜头，还剩 {} 段", unfilled);
}

std::string Planner::current_phase() const { return script ? "fill" : "script"; }

bool Planner::timed() const { return true; }

std::optional<std::string> Planner::running(std::string_view name) const {
  if (name == "submit_fill") return "检查镜头";
  if (name == "revise_beats") return "检查改写的段";
  if (name == "submit_script") return "检查脚本";
  return std::nullopt;
}

// If the text cannot be rendered, the render error itself becomes the answer, so the model gets a
// message either way.
std::string Planner::not_offered(std::string_view name) const {
  auto text = skill.render(script ? "loop.not_offered_after_script" : "loop.not_offered_before_script",
                           {{"name", name}});
  return text ? std::move(*text) : std::move(text.error().message);
}

// Sorts the result of a tool call into the run's records. A flag is set instead of a counter
// raised, so several refused calls in one turn count as one refused turn.
void Planner::after_call(std::string_view name, const json::Value& arguments, const Result<json::Value>& result) {
  if (!result) tools.resource_failure->note(name, result.error());
  if (!is_submission(name)) return;
  // Set by the fill body for its own call only: a later refusal that never reached it counts.
  const bool not_counted = std::exchange(refusal_not_counted, false);
  if (result) {
    // An accepted script makes the refused draft obsolete; otherwise the caller would be handed it
    // as unfinished work.
    if (name == "submit_script") refused_script.reset();
    return;
  }
  note_refusal(refusals, name, result.error().message);
  if (name == "submit_script") {
    // The arguments are kept with the message, so that a run ending without a script can still
    // return the last refused draft.
    refused_script = RefusedScript{result.error().message, arguments};
    turn_script_refused = true;
  } else if (name == "revise_beats" || !not_counted) {
    // A refused submit_fill that filled some beat for the first time does not get here, while a
    // refused revision does every time.
    turn_fill_refused = true;
  }
}

// Moves the search traces onto one transcript entry and clears them, so a search is not reported
// twice. Searches made for the opening message are still waiting when the first entry is
// annotated.
void Planner::annotate_call(json::Value& entry) {
  if (searches.empty()) return;
  json::Value list = json::Value::array();
  for (const SearchTrace& s : searches) list.push(json::object_of({{"ms", s.ms}, {"need", s.need}}));
  entry.set("searches", std::move(list));
  searches.clear();
}

// Decides how the run goes on, in a fixed order: a search error ends it first, then the budget may
// be widened, then questions, a complete fill and too many refusals are looked at. An empty
// optional means another turn.
zo_agent_runtime::run::TurnOutcome<AgentOutcome> Planner::turn_finished(std::uint64_t turn, std::uint64_t& budget) {
  if (turn_script_refused) ++script_refusals;
  if (turn_fill_refused) ++fill_refusals;
  // The exchange empties the stored error while handing it on; the same pattern below makes each
  // signal act once.
  if (search_error) return std::unexpected(*std::exchange(search_error, std::nullopt));
  // Set when there are new beats to fill; the number of beats decides how far the budget is
  // widened.
  if (accepted_to_fill) {
    const std::uint64_t to_fill = *std::exchange(accepted_to_fill, std::nullopt);
    const std::uint64_t turns_max = ZO_TRY(skill.limit("turns_max"));
    budget = widened_budget(turn, to_fill, turns_max, options.max_turns);
  }
  if (questions) return AgentOutcome(Questions{*std::exchange(questions, std::nullopt)});
  std::optional<std::vector<creative::BeatFill>> complete = std::exchange(completed_fill, std::nullopt);
  if (complete && script)
    return AgentOutcome(Finished{*script, std::move(*complete), guide_versions(guides_read, script->story_kind)});
  const std::uint64_t script_limit = ZO_TRY(skill.limit("script_refusals"));
  // Both comparisons are strict: with a fill limit of 6, the sixth refused turn is tolerated and
  // the seventh ends the run.
  if (script_refusals > script_limit || fill_refusals > fill_refusal_limit(beats_to_fill.size()))
    return std::unexpected(ToolError("agent_invalid_plan", gave_up_text("loop.gave_up_refused")));
  return std::optional<AgentOutcome>();
}

std::string Planner::next_tool() const { return script ? "submit_fill" : "submit_script"; }

ToolError Planner::out_of_turns() { return ToolError("agent_incomplete", gave_up_text("loop.gave_up_turns")); }

// Joins the reason for stopping with the refusals noted so far. Without refusals the reason stands
// alone, and a fragment that cannot be read is replaced by its name.
std::string Planner::gave_up_text(std::string_view fragment) const {
  auto head = skill.fragment(fragment);
  const std::string what(head ? *head : fragment);
  if (refusals.empty()) return what;
  const std::string reasons = zo_creative_tools::join(refusals, "\n- ");
  auto text = skill.render("loop.refusals", {{"what", what}, {"reasons", reasons}});
  return text ? std::move(*text) : std::move(text.error().message);
}

// Errors returned before the loop starts leave progress and transcript as the caller passed them.
Result<AgentOutcome> run_planner(zo_agent_runtime::model::ChatModel& model, const AgentOptions& options,
                                 const AgentInput& input, const ToolContext& tools,
                                 std::vector<json::Value>& transcript, AgentProgress& progress) {
  ZO_TRY(zo_creative_tools::CreativeBriefExt::validate(input.brief));
  // Must precede the planner, whose constructor dereferences this pointer.
  if (!options.skill) return std::unexpected(ToolError("skill_missing", "没有加载创作规划 V2 的 skill"));
  const zo_agent_runtime::skill::Skill& skill = *options.skill;
  for (std::string_view name : kRunFragments) ZO_TRY(skill.fragment(name));
  for (std::string_view name : kRunLimits) ZO_TRY(skill.limit(name));

  Planner planner(input, tools, options);

  // A fixed script's story kind takes precedence over the brief's, even when the script has none
  // set.
  std::optional<creative::StoryKind> kind = input.fixed_script ? input.fixed_script->story_kind : input.brief.story_kind;
  // Puts the guide into the opening message and records it as read, so its version is available
  // for the finished outcome.
  if (kind) planner.guides_read.push_back(ZO_TRY(planner.tools.guide_source(*kind)));

  // With a script already present the planner starts in the fill phase, and only beats that the
  // kept fills leave open are to be filled.
  if (input.fixed_script) {
    planner.script = *input.fixed_script;
    planner.beats_to_fill = zo_creative_tools::CreativeScriptExt::beats_without_fill(*input.fixed_script, input.kept_fills);
    planner.kept_fills = input.kept_fills;
  }

  std::string opening =
      ZO_TRY(texts::opening(skill, input, tools.catalog, planner.guides_read.empty() ? nullptr : &planner.guides_read.front(),
                            tools.styles, options.speed));
  if (input.fixed_script) {
    // Also marks these beats as offered, so the next batch of candidates continues with later
    // beats.
    const json::Value candidates = ZO_TRY(planner.candidates_for_unfilled());
    const std::string text = json::write_value(candidates).value_or(std::string("[]"));
    opening += ZO_TRY(skill.render("opening.fixed_candidates", {{"candidates", text}}));
  }

  const PlannerRegistry registry = ZO_TRY(tool_registry());

  zo_agent_runtime::run::RunConfig config;
  config.provider = options.provider;
  config.model = options.model;
  config.system = options.system;
  // The options outlive the run: the loop borrows their skill without owning it.
  config.skill = std::shared_ptr<const zo_agent_runtime::skill::Skill>(std::shared_ptr<void>(), &skill);
  config.max_turns = options.max_turns;
  config.stop = options.stop;

  Result<AgentOutcome> outcome =
      zo_agent_runtime::run::run(model, config, registry, planner, std::move(opening), transcript);
  if (!outcome) outcome = std::unexpected(with_resource_failure(std::move(outcome).error(), *tools.resource_failure));

  // Runs for success and failure alike. Kept fills come first, then the new ones, without merging
  // them into script order.
  progress.script = planner.script;
  progress.fills = planner.kept_fills;
  progress.fills.insert(progress.fills.end(), planner.fills.begin(), planner.fills.end());
  progress.draft.reset();
  // A draft is returned only when no script was accepted, since an accepted script takes its
  // place.
  if (!planner.script && planner.refused_script)
    progress.draft = ScriptDraft{planner.refused_script->arguments, planner.refused_script->message};
  return outcome;
}

}  // namespace zo_creative_agent::second
