/*
 * Handles a fill submitted by the model, from parsing to the finished plan. The submission is
 * repaired, then checked as a whole; a failure there leaves the stored fills alone. With a cut
 * plan it is next checked beat by beat, and the beats that pass are stored in the Loop even when
 * others fail. Once no beat is missing, kept and new fills are merged and validated together, and
 * success sets completed_fill, which lets Loop::run finish.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <set>

#include "zo_bgm/brief_bgm_ext.hpp"
#include "zo_creative_agent/answers.hpp"
#include "zo_creative_agent/fill_notes.hpp"
#include "zo_creative_agent/fill_tidy.hpp"
#include "zo_creative_agent/fill_use.hpp"
#include "zo_creative_agent/first/loop_state.hpp"
#include "zo_creative_agent/tool_context.hpp"
#include "zo_creative_tools/beat_fill.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_creative_tools/fill.hpp"
#include "zo_creative_tools/fill_read.hpp"
#include "zo_creative_tools/refusals.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;
namespace cr = zo_contracts::creative;
namespace rules = zo_creative_tools;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

ToolError fill_refusal(std::string message) { return rules::refusal(rules::kInvalidFill, std::move(message)); }

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The unseen-window and orientation problems of a submission, in order.
std::vector<std::string> sight_problems(const Loop& loop, const cr::ScriptFill& fill) {
  const cr::PlanCatalog& catalog = loop.tools.catalog;
  const auto aspect = loop.input.brief.aspect;
  std::vector<std::string> unseen;
  std::vector<std::string> orientation;
  for (const auto& f : fill.beats) {
    const std::string label = rules::slot_label(f.beat_id, f.slot);
    for (const auto& c : f.candidates) {
      // Alternatives count as well as the recommended candidate. A window the catalog does not
      // know is not reported as unseen here.
      if (rules::PlanCatalogExt::window(catalog, c.asset_id, c.window_id) &&
          !loop.looked_at.contains({c.asset_id, c.window_id})) {
        std::string pair = fmt::format("{}/{}", c.asset_id, c.window_id);
        if (!contains(unseen, pair)) unseen.push_back(std::move(pair));
      }
      // Orientation is judged for the recommended candidate alone, and only when the brief names
      // an aspect. An asset of unknown orientation raises no problem.
      if (!f.recommended || c.id != *f.recommended || !aspect) continue;
      const auto* asset = rules::PlanCatalogExt::resolve_asset(catalog, c.asset_id);
      if (asset == nullptr || !asset->orientation || *asset->orientation == *aspect) continue;
      // An opposite orientation is a problem only if the slot has another candidate that matches
      // or whose orientation is unknown. When all the others are opposite too, the recommendation
      // stands. The first such alternative is enough, so a recommendation is reported against one
      // alternative, not several.
      for (const auto& other : f.candidates) {
        if (other.id == c.id) continue;
        const auto* oa = rules::PlanCatalogExt::resolve_asset(catalog, other.asset_id);
        if (oa == nullptr || !oa->orientation || *oa->orientation == *aspect) {
          orientation.push_back(fmt::format(
              "{} 的推荐项 {} 与用户选的画幅相反；备选 {} 画幅一致，请改推荐它（或另找画幅一致的素材）。"
              "只有实在没有画幅一致的素材时才用相反画幅的",
              label, c.id, other.id));
          break;
        }
      }
    }
  }
  std::vector<std::string> problems;
  if (!unseen.empty())
    problems.push_back(fmt::format(
        "这些候选（推荐项和备选都一样）所在的窗口你{}：{}。请先 get_window "
        "看过它们（可以并行），依据观察选好区间，再重新提交涉及的段",
        fill_notes::kUnreadWindow, rules::join(unseen)));
  problems.insert(problems.end(), orientation.begin(), orientation.end());
  return problems;
}

std::vector<cr::BeatFill> fills_of(std::span<const cr::BeatFill> fills, std::string_view beat_id) {
  std::vector<cr::BeatFill> out;
  for (const auto& f : fills)
    if (f.beat_id == beat_id) out.push_back(f);
  return out;
}

void remove_beats(std::vector<cr::BeatFill>& fills, const std::set<std::string>& beats) {
  std::erase_if(fills, [&](const cr::BeatFill& f) { return beats.contains(f.beat_id); });
}

}  // namespace

// Edits the Loop's own fills and returns the ids of the beats it removed; kept_fills is only read.
std::vector<std::string> Loop::drop_clashing(const cr::CreativeScript& for_script, const std::set<std::string>& submitted) {
  return drop_clashing_fills(for_script, tools.catalog, kept_fills, fills, submitted);
}

json::Value days_report(const Loop& loop) { return use_report(loop.tools.catalog, loop.kept_fills, loop.fills); }

Result<json::Value> submit_fill(Loop& loop, const json::Value& arguments) {
  if (!loop.script) return std::unexpected(fill_refusal("请先调用 submit_script 提交脚本"));
  const cr::CreativeScript& script = *loop.script;
  const cr::CreativeBrief& brief = loop.input.brief;
  const cr::PlanCatalog& catalog = loop.tools.catalog;

  auto read = rules::ScriptFillExt::from_agent_value(arguments);
  if (!read) return std::unexpected(fill_refusal(fmt::format("素材格式无效：{}", read.error().text())));
  cr::ScriptFill submission = std::move(*read);
  if (submission.beats.empty()) return std::unexpected(fill_refusal("至少提交一段"));

  const auto steps = rules::steps_apply(script);
  // Has to come before the sight check, which looks up exact asset and window ids in looked_at: a
  // shortened id that the repair can complete would otherwise not be matched. The notes reach the
  // model only with an accepted answer.
  std::vector<std::string> notes = repair_fill(submission, catalog, steps.apply, steps.step_us);

  if (auto problems = sight_problems(loop, submission); !problems.empty())
    return std::unexpected(fill_refusal(rules::join(problems, "\n")));
  if (auto check = rules::validate_beat_fills(submission.beats, script, catalog); !check)
    return std::unexpected(std::move(check.error()));
  for (const auto& f : submission.beats) {
    // Only beats listed in beats_to_fill may be submitted; one other beat is enough to refuse the
    // whole submission.
    if (!contains(loop.beats_to_fill, f.beat_id))
      return std::unexpected(fill_refusal(fmt::format("{} 不需要重新填素材，已有素材会被保留", f.beat_id)));
    for (const auto& c : f.candidates) {
      // A candidate marked as good may not touch a hard quality issue, whether it is recommended
      // or an alternative. With another fit the same range passes this check.
      if (c.fit != cr::Fit::good) continue;
      const auto issues = loop.tools.quality_issues(c.asset_id, {c.source_in_us, c.source_out_us});
      for (const auto& issue : issues)
        if (issue.severity == zo_contracts::analysis::IssueSeverity::hard)
          return std::unexpected(fill_refusal(fmt::format(
              "{}/{} 与画质问题“{}”重叠：换一个干净的区间，或把 fit 改为 weak 并说明", f.beat_id, c.id, issue.kind)));
    }
  }

  // Beat by beat, only with a cut plan: shot lengths, cue steps (with music) and scene groups.
  std::vector<std::string> failed_beats;
  std::vector<std::string> failed_messages;
  if (script.cut_plan) {
    const std::optional<std::int64_t> cue_step =
        brief.bgm ? zo_bgm::cue_step_us(*brief.bgm) : std::optional<std::int64_t>();
    // All three are needed: music, a plan that follows its cues, and a step that could be worked
    // out.
    const bool on_cues = brief.bgm && brief.bgm->plan_on_cues && cue_step.has_value();
    std::vector<std::string> seen;
    for (const auto& f : submission.beats) {
      // A beat appears once per slot in the submission, but its checks need all its slots
      // together, so they run once, at its first slot.
      if (contains(seen, f.beat_id)) continue;
      seen.push_back(f.beat_id);
      const auto slots = fills_of(submission.beats, f.beat_id);
      std::vector<std::string> messages;
      // Collects the messages instead of stopping at the first, so the model learns of all the
      // failed checks of a beat in one answer.
      auto add = [&](rules::Check check) {
        if (!check) messages.push_back(check.error().message);
      };
      add(rules::CreativeScriptExt::check_beat_shots(script, f.beat_id, slots, catalog, on_cues));
      if (brief.bgm) add(rules::CreativeScriptExt::check_beat_steps(script, f.beat_id, slots, catalog, *brief.bgm));
      add(rules::CreativeScriptExt::check_beat_groups(script, f.beat_id, slots, loop.group_index));
      if (!messages.empty()) {
        failed_beats.push_back(f.beat_id);
        failed_messages.push_back(rules::join(messages, "\n"));
      }
    }
  }

  // From here on the submission holds just the beats that passed. If b2 of b1, b2 and b3 fails, b1
  // and b3 are stored and the refusal below names b2.
  std::erase_if(submission.beats, [&](const cr::BeatFill& f) { return contains(failed_beats, f.beat_id); });
  const std::set<std::string> submitted = filled_beat_ids(submission.beats);
  // Replaces whole beats, not single slots: the older slots of a resubmitted beat go even if the
  // new version has fewer. A failed beat is not in the set, so a version stored by an earlier call
  // stays.
  remove_beats(loop.fills, submitted);
  loop.fills.insert(loop.fills.end(), submission.beats.begin(), submission.beats.end());

  if (!failed_beats.empty())
    return std::unexpected(fill_refusal(fmt::format("{}\n（需要重做：{}；同一次提交里的其他段已保留）",
                                                    rules::join(failed_messages, "\n"), rules::join(failed_beats))));

  const std::set<std::string> filled = filled_beat_ids(loop.fills);
  std::vector<std::string> missing;
  for (const auto& b : loop.beats_to_fill)
    if (!filled.contains(b)) missing.push_back(b);
  // An incomplete fill is still an accepted answer. It lists the beats to come and the days not
  // used yet, and the checks across the whole script wait until nothing is missing.
  if (!missing.empty())
    return answer_value(FillAccepted{true, std::move(notes), {}, std::move(missing), days_report(loop), false});

  auto merged = rules::merge_fills(script, loop.kept_fills, loop.fills);
  // Works on the merged copy, so loop.fills keeps the recommendations as they were submitted.
  auto swaps = rules::swap_conflicting_recommendations(merged, catalog, steps.apply, steps.step_us);
  notes.insert(notes.end(), swaps.begin(), swaps.end());
  if (auto check = rules::validate_fill(cr::ScriptFill{merged}, script, catalog); !check) {
    // Sends back as little as possible: first only the submitted beats whose footage clashes. If
    // no clash explains the failure, the whole submission is removed and has to be redone. Beats
    // stored by earlier calls stay in either case.
    std::vector<std::string> sent_back = loop.drop_clashing(script, submitted);
    if (sent_back.empty()) {
      remove_beats(loop.fills, submitted);
      for (const auto& b : loop.beats_to_fill)
        if (submitted.contains(b)) sent_back.push_back(b);
    }
    return std::unexpected(ToolError(check.error().code, fmt::format("{}（需要重做：{}；同一次提交里的其他段已保留）",
                                                                    check.error().message, rules::join(sent_back))));
  }
  loop.completed_fill = std::move(merged);
  return answer_value(FillAccepted{true, std::move(notes), {}, std::nullopt, {}, true});
}

}  // namespace zo_creative_agent
