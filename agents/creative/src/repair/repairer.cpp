// The repairer's run: its checks before the first turn, the hooks the run loop calls, and the run.

#include "zo_creative_agent/repair/repairer.hpp"

#include <array>
#include <memory>
#include <utility>

#include "zo_creative_agent/repair/opening.hpp"
#include "zo_creative_agent/repair/tools.hpp"

namespace zo_creative_agent::repair {

using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

// The fragments the hooks need while the run goes on, checked before the first turn.
constexpr std::array<std::string_view, 3> kRunFragments{"loop.not_offered", "loop.gave_up_refused",
                                                        "loop.gave_up_turns"};

// The fragment's text, or the fragment error's message when the skill lacks it.
std::string fragment_text(const zo_agent_runtime::skill::Skill& skill, std::string_view name) {
  // Gives some text in either case, because the hooks that use it build an error and have no way
  // to report a second one.
  auto text = skill.fragment(name);
  return text ? std::string(*text) : std::move(text.error().message);
}

}  // namespace

Repairer::Repairer(const RepairInput& input_, const ToolContext& tools_, const SkillBundle& bundle_,
                   zo_plan_repair::RepairTargets targets_)
    : input(input_), tools(tools_), bundle(bundle_), targets(std::move(targets_)) {}

// The flag covers one turn, so several refused submissions within a turn add a single refusal in
// turn_finished.
void Repairer::turn_started(std::uint64_t) { refused_this_turn = false; }

std::string Repairer::thinking() const { return "助手按评论修改方案"; }

std::string Repairer::current_phase() const { return "repair"; }

bool Repairer::timed() const { return true; }

// Only these two tools have a label of their own; other names give nothing.
std::optional<std::string> Repairer::running(std::string_view name) const {
  if (name == "search_media") return "搜素材";
  if (name == "submit_repair") return "检查修改";
  return std::nullopt;
}

std::string Repairer::not_offered(std::string_view name) const {
  auto text = bundle.skill.render("loop.not_offered", {{"name", name}});
  return text ? std::move(*text) : std::move(text.error().message);
}

void Repairer::after_call(std::string_view name, const json::Value&, const Result<json::Value>& outcome) {
  // Failures of any tool are noted, not just those of submit_repair; run_repair_agent reads the
  // notes if the run ends in an error.
  if (!outcome) tools.resource_failure->note(name, outcome.error());
  if (name == "submit_repair" && !outcome) refused_this_turn = true;
}

void Repairer::annotate_call(json::Value&) {}

zo_agent_runtime::run::TurnOutcome<AcceptedRepair> Repairer::turn_finished(std::uint64_t, std::uint64_t&) {
  // Checked first, so a turn with a refused submission and then an accepted one still succeeds.
  // The exchange empties result, so a repair is handed over once.
  if (result) return std::optional<AcceptedRepair>(*std::exchange(result, std::nullopt));
  if (refused_this_turn) ++refusals;
  // The limit is the number of refused turns that are put up with: at 2, the third one ends the
  // run. A turn without a refusal does not lower the count.
  if (refusals > bundle.refusals)
    return std::unexpected(ToolError("agent_invalid_repair", fragment_text(bundle.skill, "loop.gave_up_refused")));
  // An empty optional is neither success nor failure: the run goes on with another turn.
  return std::optional<AcceptedRepair>();
}

std::string Repairer::next_tool() const { return "submit_repair"; }

ToolError Repairer::out_of_turns() {
  return ToolError("agent_incomplete", fragment_text(bundle.skill, "loop.gave_up_turns"));
}

Result<AcceptedRepair> run_repair_agent(zo_agent_runtime::model::ChatModel& model, const SkillBundle& bundle,
                                        const RepairInput& input, const ToolContext& tools,
                                        std::vector<json::Value>& transcript) {
  // Everything that can be checked without the model comes first, so a missing comment, target or
  // fragment fails before a turn is spent.
  if (input.comments.empty()) return std::unexpected(ToolError("no_comments", "没有需要修复的评论"));
  zo_plan_repair::RepairTargets targets = ZO_TRY(zo_plan_repair::repair_targets(input.fill, input.comments));
  for (std::string_view name : kRunFragments) ZO_TRY(bundle.skill.fragment(name));
  // Must be built before the Repairer, since the targets are moved into it in the next statement.
  std::string message = ZO_TRY(opening(bundle.skill, input, tools.catalog, targets));

  Repairer repairer(input, tools, bundle, std::move(targets));
  const RepairRegistry registry = ZO_TRY(tool_registry());

  zo_agent_runtime::run::RunConfig config;
  config.provider = bundle.provider;
  config.model = bundle.model;
  config.system = bundle.skill.body;
  // The bundle outlives the run: the loop borrows its skill without owning it.
  config.skill = std::shared_ptr<const zo_agent_runtime::skill::Skill>(std::shared_ptr<void>(), &bundle.skill);
  // Turns are limited here, while the refusal limit of the same bundle is applied in
  // turn_finished; whichever is reached first ends the run.
  config.max_turns = bundle.turns;
  config.stop = bundle.stop;

  // On failure the error is combined with the resource failure noted by after_call. A successful
  // repair is returned as it is, even if some calls failed on the way.
  auto repaired = zo_agent_runtime::run::run(model, config, registry, repairer, std::move(message), transcript);
  if (!repaired)
    repaired = std::unexpected(with_resource_failure(std::move(repaired).error(), *tools.resource_failure));
  return repaired;
}

}  // namespace zo_creative_agent::repair
