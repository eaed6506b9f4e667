/*
 * Sets up one run of the creative agent and reports how far it got. A null model is refused first;
 * then the options may hand the whole job to the second-generation planner. Otherwise the brief is
 * validated, a Loop receives the story guide and any fixed script, and its run talks to the model.
 * The state the Loop ends with is then copied into progress.
 */
#include "zo_creative_agent/entry.hpp"

#include <utility>

#include "zo_contracts/json/object_of.hpp"
#include "zo_creative_agent/first/loop_state.hpp"
#include "zo_creative_agent/first/opening.hpp"
#include "zo_creative_agent/second/planner.hpp"
#include "zo_creative_tools/brief_ext.hpp"
#include "zo_creative_tools/revisions.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::ToolError;

Result<AgentOutcome> run_creative_agent_with_progress(const std::shared_ptr<zo_agent_runtime::model::ChatModel>& model,
                                                      const AgentOptions& options, const AgentInput& input,
                                                      const ToolContext& tools, std::vector<json::Value>& transcript,
                                                      AgentProgress& progress) {
  if (!model) return std::unexpected(ToolError("internal_error", "没有可用的模型"));
  if (options.second_generation) return second::run_planner(*model, options, input, tools, transcript, progress);
  if (auto check = zo_creative_tools::CreativeBriefExt::validate(input.brief); !check)
    return std::unexpected(std::move(check.error()));

  Loop loop(input, tools);
  // The fixed script's kind wins over the brief's. With neither, no guide is read here and the
  // opening message gets a null guide.
  std::optional<zo_contracts::creative::StoryKind> kind;
  if (input.fixed_script) kind = input.fixed_script->story_kind;
  else kind = input.brief.story_kind;
  if (kind) {
    auto guide = loop.tools.guide_source(*kind);
    if (!guide) return std::unexpected(std::move(guide.error()));
    loop.guides_read.push_back(std::move(*guide));
  }
  if (input.fixed_script) {
    loop.script = *input.fixed_script;
    loop.beats_to_fill = zo_creative_tools::CreativeScriptExt::beats_without_fill(*input.fixed_script, input.kept_fills);
    loop.kept_fills = input.kept_fills;
  }

  const std::string text = opening_message(input, tools.catalog,
                                           loop.guides_read.empty() ? nullptr : &loop.guides_read.front(), tools.styles);
  json::Value opening = json::object_of({{"role", json::Value("user")},
                                         {"text", json::Value(text)}});
  // The initializer list copies opening, so this has to come before the move into the transcript.
  std::vector<json::Value> messages{opening};
  transcript.push_back(std::move(opening));

  auto result = loop.run(options, *model, transcript, messages);
  if (!result) result = std::unexpected(with_resource_failure(std::move(result).error(), *tools.resource_failure));

  // Reached after a failed run as well as a finished one, so the caller still gets the script, the
  // fills and the last refused draft. The early returns above leave progress untouched.
  progress.draft.reset();
  if (loop.refused_script) progress.draft = ScriptDraft{loop.refused_script->arguments, loop.refused_script->message};
  progress.script = loop.script;
  progress.fills = loop.kept_fills;
  progress.fills.insert(progress.fills.end(), loop.fills.begin(), loop.fills.end());
  return result;
}

}  // namespace zo_creative_agent
