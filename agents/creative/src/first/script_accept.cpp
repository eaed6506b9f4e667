/*
 * Checks a submitted script and, when nothing is wrong, commits it to the planning loop. The
 * arguments are parsed, then completed with catalog ids, style defaults and beats carried over
 * from the previous plan, and only then checked. Errors are gathered, not returned one by one, so
 * the model can correct them in a single pass. The loop is written to only at the very end, so a
 * refused script leaves the earlier script and fills as they were.
 */
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zo_bgm/brief_bgm_ext.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_agent/answers.hpp"
#include "zo_creative_agent/first/loop_state.hpp"
#include "zo_creative_agent/styles.hpp"
#include "zo_creative_agent/tool_context.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_creative_tools/cut_plan_ext.hpp"
#include "zo_creative_tools/fill.hpp"
#include "zo_creative_tools/refusals.hpp"
#include "zo_creative_tools/revisions.hpp"
#include "zo_creative_tools/script_ext.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;
namespace cr = zo_contracts::creative;
namespace rules = zo_creative_tools;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

ToolError script_refusal(std::string message) { return rules::refusal(rules::kInvalidScript, std::move(message)); }

// Forwards to the function of the same name declared in the enclosing namespace; the qualified
// call is needed because the unqualified name would find this wrapper. The lambda supplies the
// message used for parameters that differ from the style file.
std::optional<ToolError> style_problem(const Loop& loop, const cr::CreativeScript& script) {
  return zo_creative_agent::style_problem(loop.tools.styles, script, loop.styles_listed, loop.input.fixed_script.has_value(),
                                          [](const auto&, const auto&) { return std::string("params 与风格文件不同时，需要在 adjustment 里写明原因"); });
}

// Fills in the optional targets the script leaves out from its style, when the style is known.
void default_style_params(cr::CreativeScript& script, std::span<const StyleDef> styles) {
  if (!script.style) return;
  const StyleDef* def = find_style(styles, script.style->id);
  if (def == nullptr) return;
  auto& p = script.style->params;
  // Only gaps are filled: a target the script states itself is kept.
  if (!p.shot_size_change_min) p.shot_size_change_min = def->params.shot_size_change_min;
  if (!p.camera_moves_min) p.camera_moves_min = def->params.camera_moves_min;
  if (!p.mood_light_share_min) p.mood_light_share_min = def->params.mood_light_share_min;
}

std::string_view kind_name(cr::StoryKind kind) {
  switch (kind) {
    case cr::StoryKind::travel: return "travel";
    case cr::StoryKind::daily: return "daily";
    case cr::StoryKind::event: return "event";
  }
  return "travel";
}

}  // namespace

Result<json::Value> submit_script(Loop& loop, const json::Value& arguments) {
  const cr::CreativeBrief& brief = loop.input.brief;
  const cr::PlanCatalog& catalog = loop.tools.catalog;

  auto read = rules::CreativeScriptExt::from_value(arguments);
  if (!read) return std::unexpected(script_refusal(fmt::format("脚本格式无效：{}", read.error().text())));
  cr::CreativeScript script = std::move(*read);

  // When planning on cues, the step submitted by the model is replaced by the one derived from the
  // music. This comes before the checks, so check_cut_plan sees the replaced value.
  if (brief.bgm && brief.bgm->plan_on_cues && script.cut_plan)
    if (auto step = zo_bgm::cue_step_us(*brief.bgm)) script.cut_plan->step_us = *step;

  // Ids are completed in place before the checks, which therefore work on the completed ids.
  for (auto& beat : script.beats)
    for (auto& source : beat.feasibility)
      rules::PlanCatalogExt::complete_ids(catalog, source.asset_id, source.window_id);

  default_style_params(script, loop.tools.styles);

  // Restoring runs before the checks so that they also cover the restored beats. Without a
  // previous plan this stays empty; it is reported in the answer.
  rules::Restored restored;
  if (loop.input.previous_plan)
    restored = rules::CreativeScriptExt::restore_unmentioned_beats(script, loop.input.previous_plan->script);

  std::vector<ToolError> problems;
  auto add = [&](rules::Check check) {
    if (!check) problems.push_back(std::move(check.error()));
  };
  add(rules::CreativeScriptExt::check_cut_plan(script, brief, false));
  add(rules::CreativeScriptExt::check_story(script, loop.group_index, false));
  {
    // A shared empty list lets the reference bind without copying when the brief has no
    // requirements.
    static const std::vector<cr::PlanRequirement> kNone;
    const auto& requirements = brief.requirements ? *brief.requirements : kNone;
    add(rules::CreativeScriptExt::check_requirements(script, requirements, zo_contracts::text::has_text(brief.feedback)));
  }
  if (auto p = style_problem(loop, script)) problems.push_back(std::move(*p));
  {
    // Reading a guide for another story kind does not count: a daily guide does not open the way
    // for a travel script.
    bool read_guide = false;
    for (const auto& g : loop.guides_read) read_guide = read_guide || g.kind == script.story_kind;
    if (!read_guide)
      problems.push_back(script_refusal(
          fmt::format("请先调用 get_story_guide 读取 {} 的指南，再提交脚本", kind_name(script.story_kind))));
  }
  // Validation against the catalog is held back while any beat has no feasibility entries. A
  // script with no beats leaves the flag true, so it is still validated.
  bool all_sourced = true;
  for (const auto& beat : script.beats) all_sourced = all_sourced && !beat.feasibility.empty();
  if (all_sourced) add(rules::CreativeScriptExt::validate(script, catalog, brief));

  // Different checks can report the same message; the first one is kept and the order of discovery
  // is preserved.
  std::vector<ToolError> distinct;
  for (auto& p : problems) {
    bool seen = false;
    for (const auto& d : distinct) seen = seen || d.message == p.message;
    if (!seen) distinct.push_back(std::move(p));
  }
  // A single problem goes back as its own error, keeping its code. Several are numbered from 1 and
  // merged under the invalid-script code.
  if (distinct.size() == 1) return std::unexpected(std::move(distinct.front()));
  if (!distinct.empty()) {
    std::string list;
    for (std::size_t i = 0; i < distinct.size(); ++i) list += fmt::format("\n{}. {}", i + 1, distinct[i].message);
    return std::unexpected(script_refusal(fmt::format("脚本有 {} 个问题，请一次改完再提交：{}", distinct.size(), list)));
  }

  // Accepted: the kept fills, the beats to fill and the new fills change together with the script.
  std::vector<cr::BeatFill> kept;
  // Fills from the previous plan are carried over only after keep_valid_fills has seen the changed
  // beats and the new script.
  if (loop.input.previous_plan) {
    const auto changed = rules::CreativeScriptExt::changed_beats(script, loop.input.previous_plan->script);
    kept = rules::keep_valid_fills(loop.input.previous_plan->fills, changed, script, catalog);
  }
  std::vector<std::string> to_fill = rules::CreativeScriptExt::beats_without_fill(script, kept);
  std::optional<std::vector<cr::BeatFill>> completed;
  // With nothing left to fill, the plan is complete at once, so the merged fills are validated
  // here. A failure refuses the whole submission before the loop is touched.
  if (to_fill.empty()) {
    auto merged = rules::merge_fills(script, kept, {});
    if (auto check = rules::validate_fill(cr::ScriptFill{merged}, script, catalog); !check)
      return std::unexpected(std::move(check.error()));
    completed = std::move(merged);
  }

  // The answer has to be built before the moves below, which empty kept and to_fill.
  const json::Value out = answer_value(script_accepted(to_fill, kept, restored, {}));

  loop.kept_fills = std::move(kept);
  loop.beats_to_fill = std::move(to_fill);
  // Fills gathered under the earlier script do not carry over to the new one.
  loop.fills.clear();
  if (completed) loop.completed_fill = std::move(completed);
  loop.script = std::move(script);
  return out;
}

}  // namespace zo_creative_agent
