/*
 * Takes the script JSON a model submits and either refuses it or makes it the planner's current
 * script. Planner::submit_script drives the helpers in a fixed order: fill in defaults, derive
 * durations from steps, collect problems, search sources for beats without any, validate, then
 * work out which earlier fills survive. Problems found by the checks gather in one list, so a
 * refusal can name several at once. The script, its kept fills and the beats left to fill are
 * stored together after the draft is accepted.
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

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_agent/answers.hpp"
#include "zo_creative_agent/second/feasibility.hpp"
#include "zo_creative_agent/second/matching.hpp"
#include "zo_creative_agent/second/planner.hpp"
#include "zo_creative_agent/styles.hpp"
#include "zo_creative_agent/tool_context.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_creative_tools/cut_plan_ext.hpp"
#include "zo_creative_tools/fill.hpp"
#include "zo_creative_tools/refusals.hpp"
#include "zo_creative_tools/revisions.hpp"
#include "zo_creative_tools/script_ext.hpp"

namespace zo_creative_agent::second {

namespace rules = zo_creative_tools;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

constexpr std::string_view kCandidatesNote =
    "windows 按相关度从高到低排；matched_need 是 searched_needs 里的序号。先从这些窗口里选，用 get_window "
    "看过你选用的窗口再提交；都不合适才用 search_media。";

ToolError script_refusal(std::string message) { return rules::refusal(rules::kInvalidScript, std::move(message)); }

// steps × step as µs, limited to the int64 range.
json::Value steps_us(std::uint64_t steps, std::int64_t step_us) {
  // The widest u64 count times an int64 step still fits in 128 bits, so the product is exact
  // before it is clamped: 2^62 steps of 500000 µs give the int64 maximum instead of wrapping.
  const __int128 us = static_cast<__int128>(steps) * step_us;
  if (us > std::numeric_limits<std::int64_t>::max()) return json::Value(std::numeric_limits<std::int64_t>::max());
  if (us < std::numeric_limits<std::int64_t>::min()) return json::Value(std::numeric_limits<std::int64_t>::min());
  return json::Value(static_cast<long long>(us));
}

// The defaults a script may leave out before it is read: empty sources, and with a cue step the
// durations (they come from the steps) and the shot lengths given in steps.
json::Value prepared_arguments(json::Value args, std::optional<std::int64_t> step) {
  // A value that is not an object goes on unchanged, which leaves the format error to the reader
  // in read_draft.
  if (!args.is_object()) return args;
  if (json::Value* beats = args.find("beats"); beats != nullptr && beats->is_array())
    for (auto& b : beats->as_array()) {
      if (!b.is_object()) continue;
      // An empty list is also the signal match_unsourced looks for when it picks the beats to
      // search sources for.
      if (b.find("feasibility") == nullptr) b.set("feasibility", json::Value::array());
      // The zero is a placeholder so that the beat can be read; step_durations sets durations once
      // the draft is a typed script.
      if (step && b.find("target_duration_us") == nullptr) b.set("target_duration_us", json::Value(0));
    }
  if (json::Value* plan = args.find("cut_plan"); step && plan != nullptr && plan->is_object())
    for (const auto& [steps_key, us_key] : {std::pair{"shot_min_steps", "shot_min_us"}, {"shot_max_steps", "shot_max_us"}}) {
      const json::Value* steps = plan->find(steps_key);
      // A positive step count wins over a length given in µs: shot_min_steps 2 at a 500000 µs step
      // writes shot_min_us 1000000. Without a usable count a given µs value stays, and a missing
      // one becomes 0.
      if (steps != nullptr && steps->kind() == json::Value::Kind::u64 && steps->as_u64() > 0)
        plan->set(us_key, steps_us(steps->as_u64(), *step));
      else if (plan->find(us_key) == nullptr)
        plan->set(us_key, json::Value(0));
    }
  return args;
}

std::optional<ToolError> style_problem(const Planner& p, const creative::CreativeScript& script) {
  // The parameter comparison is handed in as a callable, so the general style check can use this
  // namespace's own style_param_differences.
  return zo_creative_agent::style_problem(p.tools.styles, script, p.styles_listed, p.input.fixed_script.has_value(),
                                          [](const auto& mine, const auto& file) { return second::style_param_differences(mine, file); });
}

// Uses the JSON spelling of the kind, so the refusal names it with the same word the script
// carries; empty if it cannot be written as a string.
std::string kind_name(creative::StoryKind kind) {
  auto v = json::to_value(kind);
  return v && v->is_string() ? v->as_string() : std::string();
}

// The searched needs of the beats still without sources that no earlier search answered.
std::uint64_t unsearched_needs(const creative::CreativeScript& script, const second::SearchCache& cache) {
  // A set, because a need shared by two beats counts once: beats needing {a, b} and {b, c} with a
  // already cached give 2.
  std::set<std::string, std::less<>> needs;
  for (const auto& beat : script.beats) {
    if (!beat.feasibility.empty()) continue;
    for (auto& need : second::searched_needs(beat))
      if (!cache.contains(need)) needs.insert(std::move(need));
  }
  return needs.size();
}

// The problems listed once each: one alone as it is, several numbered under one header.
std::optional<ToolError> reported(std::vector<ToolError> problems) {
  // Compared by message, keeping the first occurrence and the order in which the checks ran.
  std::vector<ToolError> distinct;
  for (auto& p : problems)
    if (std::ranges::none_of(distinct, [&](const ToolError& d) { return d.message == p.message; }))
      distinct.push_back(std::move(p));
  if (distinct.empty()) return std::nullopt;
  // A lone problem keeps its own error object; several are rewrapped as one invalid-script refusal
  // that carries just their messages.
  if (distinct.size() == 1) return std::move(distinct.front());
  std::string list;
  for (std::size_t i = 0; i < distinct.size(); ++i) list += fmt::format("\n{}. {}", i + 1, distinct[i].message);
  return script_refusal(fmt::format("脚本有 {} 个问题，请一次改完再提交：{}", distinct.size(), list));
}

// A script read with its defaults filled in: the cue step, the full source ids, the style's
// parameters it left out, and the previous plan's beats it did not mention.
struct ReadDraft {
  creative::CreativeScript draft;
  // Stays empty when there is no previous plan to restore beats from.
  rules::Restored restored;
};

Result<ReadDraft> read_draft(const json::Value& arguments, std::optional<std::int64_t> step, const Planner& p) {
  auto read = rules::CreativeScriptExt::from_value(prepared_arguments(arguments, step));
  if (!read) return std::unexpected(script_refusal(fmt::format("脚本格式无效：{}", read.error().text())));
  ReadDraft out{std::move(*read), {}};
  creative::CreativeScript& draft = out.draft;
  // The planner's step replaces whatever step the submitted cut plan contained.
  if (step && draft.cut_plan) draft.cut_plan->step_us = *step;
  for (auto& beat : draft.beats)
    for (auto& source : beat.feasibility)
      rules::PlanCatalogExt::complete_ids(p.tools.catalog, source.asset_id, source.window_id);
  if (draft.style)
    if (const StyleDef* def = find_style(p.tools.styles, draft.style->id)) {
      // Values the script gave are kept, since style_problem compares them later; an id that
      // matches no known style leaves the parameters unset.
      auto& params = draft.style->params;
      if (!params.shot_size_change_min) params.shot_size_change_min = def->params.shot_size_change_min;
      if (!params.camera_moves_min) params.camera_moves_min = def->params.camera_moves_min;
      if (!params.mood_light_share_min) params.mood_light_share_min = def->params.mood_light_share_min;
    }
  // Restoring happens here, before durations and checks, so the restored beats go through the same
  // steps as the submitted ones.
  if (p.input.previous_plan)
    out.restored = rules::CreativeScriptExt::restore_unmentioned_beats(draft, p.input.previous_plan->script);
  return out;
}

// The beats' durations set from their steps, one note each.
std::vector<std::string> step_durations(creative::CreativeScript& draft, const zo_contracts::bgm::BriefBgm& bgm) {
  // apply_step_durations changes the draft itself; the returned pairs serve just to word the
  // notes.
  std::vector<std::string> notes;
  for (const auto& [id, us] : rules::CreativeScriptExt::apply_step_durations(draft, bgm))
    notes.push_back(fmt::format("{} 的秒数按它的 steps 换算为 {} 秒", id, rules::seconds_text(us)));
  return notes;
}

// The script's problems before any search: its length, cut plan, story, requirements and style,
// and a story guide it did not read.
std::vector<ToolError> script_problems(const creative::CreativeScript& draft, bool on_step, const Planner& p) {
  const creative::CreativeBrief& brief = p.input.brief;
  const bool on_cues = brief.bgm && brief.bgm->plan_on_cues;
  std::vector<ToolError> problems;
  // A failed check is recorded and the next one still runs, so the model can mend everything in
  // one resubmission.
  auto add = [&](rules::Check check) {
    if (!check) problems.push_back(std::move(check.error()));
  };
  // With a cue step the durations follow from step counts, so the brief's target length is checked
  // only when there is no step.
  if (!on_step) add(second::check_total_duration(draft, brief.target_duration_us));
  add(rules::CreativeScriptExt::check_cut_plan(draft, brief, true));
  add(rules::CreativeScriptExt::check_story(draft, p.group_index, p.story_required));
  add(second::check_cut_plan_lengths(draft, p.tools.catalog, on_cues));
  {
    // A named empty vector lets both branches of the conditional be references, so the brief's
    // requirements are not copied.
    static const std::vector<creative::PlanRequirement> kNone;
    add(rules::CreativeScriptExt::check_requirements(draft, brief.requirements ? *brief.requirements : kNone,
                                                     zo_contracts::text::has_text(brief.feedback)));
  }
  if (auto problem = style_problem(p, draft)) problems.push_back(std::move(*problem));
  // The guide must match the draft's own kind; having read the guide of another kind does not
  // count.
  if (std::ranges::none_of(p.guides_read, [&](const StoryGuide& g) { return g.kind == draft.story_kind; }))
    problems.push_back(script_refusal(
        fmt::format("请先调用 get_story_guide 读取 {} 的指南，再提交脚本", kind_name(draft.story_kind))));
  return problems;
}

// One search round for every beat the model gave no sources: the first three matches become its
// sources; beats without any, and beats short of supply, are problems. A failed search ends the call.
zo_contracts::Result<void> match_unsourced(creative::CreativeScript& draft, std::vector<ToolError>& problems,
                                           Planner& p) {
  // The budget is counted from this draft before any search runs, so needs answered in the cache
  // add nothing to it.
  p.searches_used = 0;
  p.search_budget = unsearched_needs(draft, p.search_cache);
  std::vector<std::string> unmatched;
  for (auto& beat : draft.beats) {
    if (!beat.feasibility.empty()) continue;
    auto matches = p.match_needs(creative::ScriptBeat(beat));
    // Stopping here leaves the later beats without sources, which also makes submit_script skip
    // the full validation.
    if (!matches) {
      problems.push_back(std::move(matches.error()));
      break;
    }
    // The loop goes on after a beat without matches, so one refusal can list all of those it
    // meets.
    if (matches->empty()) {
      unmatched.push_back(fmt::format("{}（{}）", beat.id, zo_contracts::text::trim_white_space(beat.purpose)));
      continue;
    }
    for (std::size_t i = 0; i < matches->size() && i < 3; ++i)
      beat.feasibility.push_back({(*matches)[i].asset_id, (*matches)[i].window_id});
    // The full match list is stored, not just the three used as sources. It is moved away here, so
    // the sources have to be copied out first.
    p.beat_matches.insert_or_assign(beat.id, std::move(*matches));
  }
  if (!unmatched.empty())
    problems.push_back(script_refusal(fmt::format(
        "这些段在素材里没有检索到相符的窗口：{}。把它们的 visual_needs 改成素材里更可能有的具体画面（可参考概览里的事件、高光和读到的文字，"
        "每条一个画面），或合并、删掉这些段，再重新提交",
        rules::join(unmatched, "；"))));
  // A search error replaces the problems collected so far, because the call then returns it
  // directly.
  if (p.search_error) return std::unexpected(*p.search_error);
  // Reads beat_matches, so it has to follow the loop that fills them.
  if (auto check = second::check_beat_supply(draft, p.beat_matches); !check) problems.push_back(std::move(check.error()));
  return {};
}

// What an accepted script leads to: the previous fills it keeps, the beats left to fill, and
// either the complete fill (nothing left) or the widened turn budget.
struct FillPhase {
  std::vector<creative::BeatFill> kept;
  std::vector<std::string> to_fill;
  // On success exactly one of completed and widened is set; submit_script relies on this when it
  // dereferences widened.
  std::optional<std::vector<creative::BeatFill>> completed;
  std::optional<std::uint64_t> widened;
};

Result<FillPhase> fill_phase(const creative::CreativeScript& draft, const Planner& p) {
  FillPhase out;
  if (p.input.previous_plan) {
    const auto changed = rules::CreativeScriptExt::changed_beats(draft, p.input.previous_plan->script);
    out.kept = rules::keep_valid_fills(p.input.previous_plan->fills, changed, draft, p.tools.catalog);
  }
  out.to_fill = rules::CreativeScriptExt::beats_without_fill(draft, out.kept);
  if (out.to_fill.empty()) {
    // With no new fills to add, the kept ones must form a valid fill for the new script by
    // themselves before they are offered as the finished result.
    auto merged = rules::merge_fills(draft, out.kept, {});
    if (auto check = rules::validate_fill(creative::ScriptFill{merged}, draft, p.tools.catalog); !check)
      return std::unexpected(std::move(check.error()));
    out.completed = std::move(merged);
  } else {
    auto most = p.skill.limit("turns_max");
    if (!most) return std::unexpected(std::move(most.error()));
    const std::uint64_t n = out.to_fill.size();
    // The bracket is 5n/2 rounded up in integers: n = 3 gives 15 - 7 = 8, so with the extra 4 the
    // budget reaches 12 turns past those already used.
    const std::uint64_t wanted = p.turns_used + (5 * n - 5 * n / 2) + 4;
    // The budget never drops below the configured max_turns unless the skill's turns_max is lower,
    // as that cap is applied last.
    out.widened = std::min<std::uint64_t>(*most, std::max<std::uint64_t>(p.options.max_turns, wanted));
  }
  return out;
}

}  // namespace

Result<Submitted> Planner::submit_script(const json::Value& arguments) {
  const std::optional<std::int64_t> step = cue_step();
  auto read = read_draft(arguments, step, *this);
  if (!read) return std::unexpected(std::move(read.error()));
  auto [draft, restored] = std::move(*read);

  // A cue step exists only with music.
  const auto from_steps = step ? step_durations(draft, *input.brief.bgm) : std::vector<std::string>{};
  std::vector<ToolError> problems = script_problems(draft, step.has_value(), *this);
  // Searching waits until the cheaper checks pass, so no search is spent on a draft that will be
  // refused anyway.
  if (problems.empty())
    if (auto searched = match_unsourced(draft, problems, *this); !searched)
      return std::unexpected(std::move(searched.error()));
  // Validation needs sources on every beat. It still runs when other problems exist, and any
  // message it repeats is dropped by reported.
  if (std::ranges::all_of(draft.beats, [](const creative::ScriptBeat& b) { return !b.feasibility.empty(); })) {
    if (auto check = rules::CreativeScriptExt::validate(draft, tools.catalog, input.brief); !check)
      problems.push_back(std::move(check.error()));
  }
  if (auto refused = reported(std::move(problems))) return std::unexpected(std::move(*refused));

  // Accepted. Everything below is worked out first and stored together, so a failing step leaves
  // the earlier state as it was.
  auto next = fill_phase(draft, *this);
  if (!next) return std::unexpected(std::move(next.error()));
  // Built before the exchanges below, which move to_fill and kept out of next.
  ScriptAccepted out = script_accepted(next->to_fill, next->kept, restored, from_steps);

  // candidates_for_unfilled takes no arguments and works from the stored state, so the new values
  // go in first and the old ones are held for a rollback.
  auto earlier_script = std::exchange(script, std::move(draft));
  auto earlier_kept = std::exchange(kept_fills, std::move(next->kept));
  auto earlier_to_fill = std::exchange(beats_to_fill, std::move(next->to_fill));
  auto earlier_fills = std::exchange(fills, {});
  // Nothing is left to fill, so the answer goes out with the finished fill and without candidates
  // or a new turn budget.
  if (next->completed) return Submitted{answer_value(out), std::move(next->completed)};

  auto candidates = candidates_for_unfilled();
  if (!candidates) {
    script = std::move(earlier_script);
    kept_fills = std::move(earlier_kept);
    beats_to_fill = std::move(earlier_to_fill);
    fills = std::move(earlier_fills);
    return std::unexpected(std::move(candidates.error()));
  }
  accepted_to_fill = beats_to_fill.size();
  out.turns_used = turns_used;
  // Safe to dereference because the completed case has returned above.
  out.max_turns = *next->widened;
  out.candidates = std::move(*candidates);
  out.candidates_note = std::string(kCandidatesNote);
  return Submitted{answer_value(out), std::nullopt};
}

}  // namespace zo_creative_agent::second
