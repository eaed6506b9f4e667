/*
 * Judges a script the model submits and, when it holds, makes it the planner's current script. The
 * arguments are completed with defaults and catalog data, then run through a series of checks
 * whose problems are collected, and only a draft without problems so far gets a search for its
 * missing sources. Fills of a previous plan that still fit are carried over; if they cover the
 * whole script the finished fills are returned at once, otherwise the answer lists the open beats
 * with candidates and a turn budget. The planner's script and fill state are exchanged together
 * and put back if the candidates cannot be built.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zo_creative_agent/tool_context.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_agent/planning_v2/planner.hpp"
#include "zo_creative_agent/styles.hpp"
#include "zo_creative_agent/v2/feasibility.hpp"
#include "zo_creative_agent/v2/matching.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_creative_tools/cut_plan_ext.hpp"
#include "zo_creative_tools/fill.hpp"
#include "zo_creative_tools/refusals.hpp"
#include "zo_creative_tools/revisions.hpp"
#include "zo_creative_tools/script_ext.hpp"

namespace zo_creative_agent::planning_v2 {

namespace rules = zo_creative_tools;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

// The answer of an accepted script; the turn budget and the candidates only while beats remain
// to be filled.
struct ScriptAccepted {
  // submit_script leaves this true: a refused script goes back as a ToolError, so the record
  // exists only for acceptance.
  bool accepted = true;
  std::vector<std::string> beats_to_fill;
  std::vector<std::string> kept_from_previous;
  std::vector<std::string> restored_unmentioned;
  bool style_restored = false;
  std::vector<std::string> durations_from_steps;
  std::optional<std::uint64_t> turns_used;
  std::optional<std::uint64_t> max_turns;
  json::Value candidates;
  std::optional<std::string> candidates_note;
};
ZO_RECORD(ScriptAccepted, ZO_F(accepted), ZO_F(beats_to_fill), ZO_F(kept_from_previous), ZO_F(restored_unmentioned),
          ZO_F(style_restored), ZO_F(durations_from_steps), ZO_F(turns_used).skip(), ZO_F(max_turns).skip(),
          ZO_F(candidates).skip(), ZO_F(candidates_note).skip())
ZO_RECORD_DEFINE(ScriptAccepted)

// Booleans, integers, texts and generic values: the conversion cannot fail.
json::Value accepted_value(const ScriptAccepted& answer) { return json::value_of(answer); }

// Sent to the model beside the candidates, so what it says about their order and about
// matched_need has to stay in step with what candidates_for_unfilled builds.
constexpr std::string_view kCandidatesNote =
    "windows 按相关度从高到低排；matched_need 是 searched_needs 里的序号。先从这些窗口里选，用 get_window "
    "看过你选用的窗口再提交；都不合适才用 search_media。";

ToolError script_refusal(std::string message) { return rules::refusal(rules::kInvalidScript, std::move(message)); }

// steps × step as µs, limited to the int64 range.
json::Value steps_us(std::uint64_t steps, std::int64_t step_us) {
  // A u64 count times an i64 step can overflow 64 bits but fits in 128. 3 steps of 500000 give
  // 1500000; a product past either end of int64 is clamped to that end.
  const __int128 us = static_cast<__int128>(steps) * step_us;
  if (us > std::numeric_limits<std::int64_t>::max()) return json::Value(std::numeric_limits<std::int64_t>::max());
  if (us < std::numeric_limits<std::int64_t>::min()) return json::Value(std::numeric_limits<std::int64_t>::min());
  return json::Value(static_cast<long long>(us));
}

// The defaults a script may leave out before it is read: empty sources, and with a cue step the
// durations (they come from the steps) and the shot lengths given in steps.
json::Value prepared_arguments(json::Value args, std::optional<std::int64_t> step) {
  // Arguments of the wrong shape pass through untouched, here and in the loops below, so that
  // from_value judges them.
  if (!args.is_object()) return args;
  if (json::Value* beats = args.find("beats"); beats != nullptr && beats->is_array())
    for (auto& b : beats->as_array()) {
      if (!b.is_object()) continue;
      if (b.find("feasibility") == nullptr) b.set("feasibility", json::Value::array());
      // The 0 only makes the key present for the reader; apply_step_durations works out the
      // durations afterwards.
      if (step && b.find("target_duration_us") == nullptr) b.set("target_duration_us", json::Value(0));
    }
  if (json::Value* plan = args.find("cut_plan"); step && plan != nullptr && plan->is_object())
    for (const auto& [steps_key, us_key] : {std::pair{"shot_min_steps", "shot_min_us"}, {"shot_max_steps", "shot_max_us"}}) {
      const json::Value* steps = plan->find(steps_key);
      // A positive count of steps replaces even a µs value the model also gave: with a step of
      // 500000, shot_min_steps 2 sets shot_min_us to 1000000. A count of 0 or of another kind
      // leaves a given µs value alone, and a missing one becomes 0.
      if (steps != nullptr && steps->kind() == json::Value::Kind::u64 && steps->as_u64() > 0)
        plan->set(us_key, steps_us(steps->as_u64(), *step));
      else if (plan->find(us_key) == nullptr)
        plan->set(us_key, json::Value(0));
    }
  return args;
}

std::optional<ToolError> style_problem(const Planner& p, const creative::CreativeScript& script) {
  return zo_creative_agent::style_problem(p.tools.styles, script, p.styles_listed, p.input.fixed_script.has_value(),
                                          [](const auto& mine, const auto& file) { return v2::style_param_differences(mine, file); });
}

// Goes through the JSON form so that the refusal spells the kind as a script does; a kind that
// does not convert to text gives an empty string.
std::string kind_name(creative::StoryKind kind) {
  auto v = json::to_value(kind);
  return v && v->is_string() ? v->as_string() : std::string();
}

// The searched needs of the beats still without sources that no earlier search answered.
std::uint64_t unsearched_needs(const creative::CreativeScript& script, const v2::SearchCache& cache) {
  // A set, because the size becomes the search budget and a need shared by two beats takes one
  // search: needs A and B in one beat and B and C in another, with C cached, count as 2.
  std::set<std::string, std::less<>> needs;
  for (const auto& beat : script.beats) {
    if (!beat.feasibility.empty()) continue;
    for (auto& need : v2::searched_needs(beat))
      if (!cache.contains(need)) needs.insert(std::move(need));
  }
  return needs.size();
}

// The problems listed once each: one alone as it is, several numbered under one header.
std::optional<ToolError> reported(std::vector<ToolError> problems) {
  // Two problems count as the same when their messages match; the first one is kept, so the order
  // of the checks decides the order of the list.
  std::vector<ToolError> distinct;
  for (auto& p : problems)
    if (std::ranges::none_of(distinct, [&](const ToolError& d) { return d.message == p.message; }))
      distinct.push_back(std::move(p));
  if (distinct.empty()) return std::nullopt;
  // A single problem keeps its own error as it was made. Several are folded into one
  // kInvalidScript refusal that carries only their messages.
  if (distinct.size() == 1) return std::move(distinct.front());
  std::string list;
  for (std::size_t i = 0; i < distinct.size(); ++i) list += fmt::format("\n{}. {}", i + 1, distinct[i].message);
  return script_refusal(fmt::format("脚本有 {} 个问题，请一次改完再提交：{}", distinct.size(), list));
}

}  // namespace

// The draft stays local until the exchanges near the end, so a refusal before them leaves script
// and fills as they were. The search counters and beat_matches may have changed by then.
Result<Submitted> Planner::submit_script(const json::Value& arguments) {
  const creative::CreativeBrief& brief = input.brief;
  const creative::PlanCatalog& catalog = tools.catalog;
  const std::optional<std::int64_t> step = cue_step();
  const bool on_cues = brief.bgm && brief.bgm->plan_on_cues;

  auto read = rules::CreativeScriptExt::from_value(prepared_arguments(arguments, step));
  if (!read) return std::unexpected(script_refusal(fmt::format("脚本格式无效：{}", read.error().text())));
  creative::CreativeScript draft = std::move(*read);

  // The step is the planner's to decide, so a step_us the model wrote itself is overwritten.
  if (step && draft.cut_plan) draft.cut_plan->step_us = *step;
  // Done ahead of the checks, so that they and the catalog validation see the completed ids.
  for (auto& beat : draft.beats)
    for (auto& source : beat.feasibility) rules::PlanCatalogExt::complete_ids(catalog, source.asset_id, source.window_id);
  // Only thresholds the draft leaves unset take the style's own value; one the model did give
  // stays as it is for style_problem to compare. An id that find_style does not know is left alone
  // here.
  if (draft.style)
    if (const StyleDef* def = find_style(tools.styles, draft.style->id)) {
      auto& params = draft.style->params;
      if (!params.shot_size_change_min) params.shot_size_change_min = def->params.shot_size_change_min;
      if (!params.camera_moves_min) params.camera_moves_min = def->params.camera_moves_min;
      if (!params.mood_light_share_min) params.mood_light_share_min = def->params.mood_light_share_min;
    }
  rules::Restored restored;
  // Has to come before the checks and the step durations, so that beats brought back from the
  // previous plan go through them like the submitted ones.
  if (input.previous_plan)
    restored = rules::CreativeScriptExt::restore_unmentioned_beats(draft, input.previous_plan->script);

  std::vector<ToolError> problems;
  auto add = [&](rules::Check check) {
    if (!check) problems.push_back(std::move(check.error()));
  };
  std::vector<std::string> from_steps;
  // With a cue step the durations follow from the steps, and the total is not compared with the
  // brief's target here. The conversion changes the draft, so it precedes the cut plan and story
  // checks.
  if (step) {
    // A cue step exists only with music.
    for (const auto& [id, us] : rules::CreativeScriptExt::apply_step_durations(draft, *brief.bgm))
      from_steps.push_back(fmt::format("{} 的秒数按它的 steps 换算为 {} 秒", id, rules::seconds_text(us)));
  } else {
    add(v2::check_total_duration(draft, brief.target_duration_us));
  }
  add(rules::CreativeScriptExt::check_cut_plan(draft, brief, true));
  add(rules::CreativeScriptExt::check_story(draft, group_index, story_required));
  add(v2::check_cut_plan_lengths(draft, catalog, on_cues));
  {
    static const std::vector<creative::PlanRequirement> kNone;
    add(rules::CreativeScriptExt::check_requirements(draft, brief.requirements ? *brief.requirements : kNone,
                                                     zo_contracts::text::has_text(brief.feedback)));
  }
  if (auto p = style_problem(*this, draft)) problems.push_back(std::move(*p));
  // A script is refused, however sound, until the guide of its own story kind has been read;
  // having read another kind's guide does not count.
  if (std::ranges::none_of(guides_read, [&](const StoryGuide& g) { return g.kind == draft.story_kind; }))
    problems.push_back(script_refusal(
        fmt::format("请先调用 get_story_guide 读取 {} 的指南，再提交脚本", kind_name(draft.story_kind))));

  // Searching waits until the checks so far have passed, so a draft that will be refused anyway
  // costs no search.
  if (problems.empty()) {
    // One search round for every beat the model gave no sources.
    searches_used = 0;
    search_budget = unsearched_needs(draft, search_cache);
    std::vector<std::string> unmatched;
    for (auto& beat : draft.beats) {
      if (!beat.feasibility.empty()) continue;
      auto matches = match_needs(creative::ScriptBeat(beat));
      if (!matches) {
        // An error ends the round, while a beat without matches only joins the list below, so that
        // one refusal can name all such beats.
        problems.push_back(std::move(matches.error()));
        break;
      }
      if (matches->empty()) {
        unmatched.push_back(fmt::format("{}（{}）", beat.id, zo_contracts::text::trim_white_space(beat.purpose)));
        continue;
      }
      // Up to three leading matches become the beat's sources, but the whole list is stored for
      // the supply check: of five matches, three go into feasibility and five into beat_matches.
      for (std::size_t i = 0; i < matches->size() && i < 3; ++i)
        beat.feasibility.push_back({(*matches)[i].asset_id, (*matches)[i].window_id});
      beat_matches.insert_or_assign(beat.id, std::move(*matches));
    }
    if (!unmatched.empty())
      problems.push_back(script_refusal(fmt::format(
          "这些段在素材里没有检索到相符的窗口：{}。把它们的 visual_needs 改成素材里更可能有的具体画面（可参考概览里的事件、高光和读到的文字，"
          "每条一个画面），或合并、删掉这些段，再重新提交",
          rules::join(unmatched, "；"))));
    // A recorded search error goes back unchanged ahead of the collected problems, as rewriting
    // the script would not cure it.
    if (search_error) return std::unexpected(*search_error);
    add(v2::check_beat_supply(draft, beat_matches));
  }

  // Full validation waits until each beat has sources, since the gaps would otherwise be reported
  // as well. It still runs after earlier problems, and reported() drops findings with the same
  // message.
  if (std::ranges::all_of(draft.beats, [](const creative::ScriptBeat& b) { return !b.feasibility.empty(); }))
    add(rules::CreativeScriptExt::validate(draft, catalog, brief));
  if (auto refused = reported(std::move(problems))) return std::unexpected(std::move(*refused));

  // Accepted. Everything below is worked out first and stored together, so a failing step leaves
  // the earlier state as it was.
  std::vector<creative::BeatFill> kept;
  if (input.previous_plan) {
    const auto changed = rules::CreativeScriptExt::changed_beats(draft, input.previous_plan->script);
    kept = rules::keep_valid_fills(input.previous_plan->fills, changed, draft, catalog);
  }
  std::vector<std::string> to_fill = rules::CreativeScriptExt::beats_without_fill(draft, kept);
  std::optional<std::vector<creative::BeatFill>> completed;
  std::optional<std::uint64_t> widened;
  // The previous fills already cover the script. They are validated as one whole before anything
  // is stored, so a failure leaves the planner unchanged.
  if (to_fill.empty()) {
    auto merged = rules::merge_fills(draft, kept, {});
    if (auto check = rules::validate_fill(creative::ScriptFill{merged}, draft, catalog); !check)
      return std::unexpected(std::move(check.error()));
    completed = std::move(merged);
  } else {
    auto most = skill.limit("turns_max");
    if (!most) return std::unexpected(std::move(most.error()));
    const std::uint64_t n = to_fill.size();
    // Integer division makes this two and a half turns per open beat, rounded up, plus 4. Three
    // beats after 6 turns: 15 - 7 = 8, plus 4, plus 6 gives 18.
    const std::uint64_t wanted = turns_used + (5 * n - 5 * n / 2) + 4;
    // The budget is at least options.max_turns, but the skill's turns_max has the last word:
    // wanted 18 with max_turns 15 gives 18 under a limit of 30, and 16 under a limit of 16.
    widened = std::min<std::uint64_t>(*most, std::max<std::uint64_t>(options.max_turns, wanted));
  }

  ScriptAccepted out;
  // Copied, because the exchanges below move to_fill and kept into the planner.
  out.beats_to_fill = to_fill;
  for (const auto& f : kept) out.kept_from_previous.push_back(f.beat_id);
  out.restored_unmentioned = restored.beats;
  out.style_restored = restored.style;
  out.durations_from_steps = from_steps;

  // candidates_for_unfilled takes no arguments and works from the planner's members, so the new
  // state must be in place before the call. The old values are held for the way back.
  auto earlier_script = std::exchange(script, std::move(draft));
  auto earlier_kept = std::exchange(kept_fills, std::move(kept));
  auto earlier_to_fill = std::exchange(beats_to_fill, std::move(to_fill));
  auto earlier_fills = std::exchange(fills, {});
  if (completed) return Submitted{accepted_value(out), std::move(completed)};

  auto candidates = candidates_for_unfilled();
  if (!candidates) {
    // All four members return together; restoring only some would pair a script with fills made
    // for another.
    script = std::move(earlier_script);
    kept_fills = std::move(earlier_kept);
    beats_to_fill = std::move(earlier_to_fill);
    fills = std::move(earlier_fills);
    return std::unexpected(std::move(candidates.error()));
  }
  // Set only once the candidates exist, so the rollback need not cover it. The count comes from
  // the member because to_fill has been moved from.
  accepted_to_fill = beats_to_fill.size();
  out.turns_used = turns_used;
  // widened holds a value here: it is set on the branch that leaves completed empty, and a
  // completed plan has already returned.
  out.max_turns = *widened;
  out.candidates = std::move(*candidates);
  out.candidates_note = std::string(kCandidatesNote);
  return Submitted{accepted_value(out), std::nullopt};
}

}  // namespace zo_creative_agent::planning_v2
