/*
 * Carries user requirements from one script revision to the next and works out which beats a
 * revision changed. base_requirements applies the user's choices to the previous list,
 * check_requirements tests the revised script against the earlier list, and finish_requirements
 * then assigns ids and origins. The change functions compare two scripts by requirements, style,
 * beat content and steps, and restore_unmentioned_beats takes back changes that no changed
 * requirement covers.
 */
#include "zo_creative_tools/revisions.hpp"

#include <algorithm>
#include <ranges>

#include <fmt/format.h>

#include "zo_contracts/text.hpp"

namespace zo_creative_tools {

namespace cr = zo_contracts::creative;
using zo_contracts::text::is_blank;

namespace {

// Stands in affected_beats for the whole script instead of a beat id.
constexpr std::string_view kAllBeats = "all";

// The active flag, source_run_id and merged_from are not compared, so switching an otherwise equal
// requirement back on does not make it a changed one.
bool same_requirement(const cr::PlanRequirement& a, const cr::PlanRequirement& b) {
  return a.id == b.id && a.text == b.text && a.edit_plan == b.edit_plan && a.affected_beats == b.affected_beats;
}

// The script's active requirements that no requirement of the previous script equals.
std::vector<const cr::PlanRequirement*> changed_requirements(const cr::CreativeScript& script,
                                                             const cr::CreativeScript& previous) {
  std::vector<const cr::PlanRequirement*> out;
  for (const auto& r : script.requirements)
    if (r.active && std::ranges::none_of(previous.requirements,
                                         [&](const cr::PlanRequirement& p) { return same_requirement(r, p); }))
      out.push_back(&r);
  return out;
}

bool affects_all(const std::vector<const cr::PlanRequirement*>& changed) {
  return std::ranges::any_of(changed, [](const cr::PlanRequirement* r) {
    return std::ranges::find(r->affected_beats, kAllBeats) != r->affected_beats.end();
  });
}

// Does not recognise "all"; callers test affects_all separately.
bool mentioned(const std::vector<const cr::PlanRequirement*>& changed, std::string_view beat_id) {
  return std::ranges::any_of(changed, [&](const cr::PlanRequirement* r) {
    return std::ranges::find(r->affected_beats, beat_id) != r->affected_beats.end();
  });
}

const cr::ScriptBeat* find_beat(const cr::CreativeScript& script, std::string_view id) {
  auto it = std::ranges::find(script.beats, id, &cr::ScriptBeat::id);
  return it == script.beats.end() ? nullptr : &*it;
}

// The first cut-plan entry of a beat, const or not with the plan.
template <class Plan>
auto* find_shots(Plan& plan, std::string_view beat_id) {
  auto it = std::ranges::find(plan.beats, beat_id, &cr::BeatShots::beat_id);
  return it == plan.beats.end() ? nullptr : &*it;
}

// No plan, no entry for the beat and an entry without steps all give nullopt, so they count as
// equal when compared.
std::optional<std::uint32_t> steps_of(const cr::CreativeScript& script, std::string_view beat_id) {
  if (!script.cut_plan) return std::nullopt;
  auto it = std::ranges::find(script.cut_plan->beats, beat_id, &cr::BeatShots::beat_id);
  return it == script.cut_plan->beats.end() ? std::nullopt : it->steps;
}

bool has_earlier(std::span<const cr::PlanRequirement> earlier, std::string_view id) {
  return std::ranges::find(earlier, id, &cr::PlanRequirement::id) != earlier.end();
}

bool switched_off(std::span<const cr::PlanRequirement> earlier, std::string_view id) {
  return std::ranges::any_of(earlier, [&](const cr::PlanRequirement& e) { return e.id == id && !e.active; });
}

}  // namespace

// Without a user list the previous requirements are kept as they are. With one, the user can only
// remove entries or switch them: given r1 and r2 and a user list holding r2 as inactive, the
// result is r2 alone, inactive, with its previous text. User ids not found in previous are
// ignored.
std::vector<cr::PlanRequirement> base_requirements(std::span<const cr::PlanRequirement> previous,
                                                   const std::optional<std::vector<cr::PlanRequirement>>& user) {
  if (!user) return {previous.begin(), previous.end()};
  std::vector<cr::PlanRequirement> out;
  for (const auto& p : previous) {
    auto it = std::ranges::find(*user, p.id, &cr::PlanRequirement::id);
    if (it == user->end()) continue;
    out.push_back(p);
    out.back().active = it->active;
  }
  return out;
}

namespace CreativeScriptExt {

Check check_requirements(const cr::CreativeScript& script, std::span<const cr::PlanRequirement> earlier,
                         bool new_feedback) {
  const bool any_active = std::ranges::any_of(earlier, &cr::PlanRequirement::active);
  // With no active earlier requirement and no new feedback there is nothing to account for, so
  // even blank revision notes pass.
  if (!any_active && !new_feedback) return {};
  std::vector<std::string> carried;
  for (const auto& r : script.requirements) {
    const std::string_view text = zo_contracts::text::trim_white_space(r.text);
    const std::string_view label = text.empty() ? std::string_view(r.id) : text;
    if (is_blank(r.text) || is_blank(r.edit_plan))
      return refuse(kInvalidScript,
                    fmt::format("requirements 里的「{}」要写清 text（需求）和 edit_plan（具体编辑方案）", label));
    for (const auto& b : r.affected_beats)
      if (b != kAllBeats && !find_beat(script, b))
        return refuse(kInvalidScript,
                      fmt::format("requirements 里「{}」的 affected_beats 含有不存在的段 {}（写脚本里的段 id，或 "
                                  "\"all\"，没有改动写 []）",
                                  label, b));
    // Only ids from the earlier list must be unique. Others may repeat, so several entries can use
    // "new" until finish_requirements numbers them.
    if (has_earlier(earlier, r.id)) {
      if (switched_off(earlier, r.id))
        return refuse(kInvalidScript, fmt::format("需求 {} 已被用户停用，不要再写进 requirements", r.id));
      if (std::ranges::find(carried, r.id) != carried.end())
        return refuse(kInvalidScript, fmt::format("requirements 里编号 {} 出现了多次", r.id));
      carried.push_back(r.id);
    }
    // A merge may name only requirements that existed before and are still active.
    for (const auto& m : r.merged_from)
      if (!has_earlier(earlier, m) || switched_off(earlier, m))
        return refuse(kInvalidScript, fmt::format("merged_from 里的 {} 不是之前仍有效的需求编号", m));
  }
  // Each active earlier requirement must be carried under its id or named in some merged_from.
  // With r1 and r2 before, keeping r1 with merged_from [r2] is enough.
  std::vector<std::string> vanished;
  for (const auto& e : earlier) {
    if (!e.active || std::ranges::find(carried, e.id) != carried.end()) continue;
    const bool merged = std::ranges::any_of(script.requirements, [&](const cr::PlanRequirement& r) {
      return std::ranges::find(r.merged_from, e.id) != r.merged_from.end();
    });
    if (!merged) vanished.push_back(e.id);
  }
  if (!vanished.empty())
    return refuse(kInvalidScript,
                  fmt::format("之前的需求不能凭空消失：{}。要么原样带上（用同一个 id），要么并入另一条并写进它的 "
                              "merged_from",
                              join(vanished)));
  // New feedback must leave a trace: an unknown id, or a changed text or edit_plan. A change to
  // affected_beats alone does not count.
  if (new_feedback) {
    const bool fresh = std::ranges::any_of(script.requirements, [&](const cr::PlanRequirement& r) {
      auto it = std::ranges::find(earlier, r.id, &cr::PlanRequirement::id);
      return it == earlier.end() || it->text != r.text || it->edit_plan != r.edit_plan;
    });
    if (!fresh)
      return refuse(kInvalidScript,
                    "用户本轮提了新意见，requirements 里要有对应的新需求（id 写 \"new\"），或改写某条已有需求");
  }
  if (is_blank(script.revision_summary) || is_blank(script.requirements_note))
    return refuse(kInvalidScript,
                  "修订时必须写 revision_summary（相比上一版改了什么）和 requirements_note（之前的需求、新增的需求、"
                  "重复或矛盾怎么处理）");
  return {};
}

// Call it after check_requirements, because it overwrites the submitted ids. The earlier span must
// not view the script's own requirements, which are modified and may be reallocated here.
void finish_requirements(cr::CreativeScript& script, std::span<const cr::PlanRequirement> earlier,
                         std::string_view run_id) {
  int n = 0;
  for (auto& r : script.requirements) {
    // An active earlier id keeps its id and origin. Others are numbered within this run: for run7,
    // two entries marked "new" become run7-1 and run7-2.
    auto it = std::ranges::find_if(earlier, [&](const cr::PlanRequirement& e) { return e.id == r.id && e.active; });
    if (it != earlier.end()) {
      r.source_run_id = it->source_run_id;
    } else {
      r.id = fmt::format("{}-{}", run_id, ++n);
      r.source_run_id = std::string(run_id);
    }
    r.active = true;
  }
  // Switched-off requirements are put back at the end, so the next revision still knows their ids
  // and can refuse to revive them.
  for (const auto& e : earlier) {
    if (e.active || std::ranges::find(script.requirements, e.id, &cr::PlanRequirement::id) != script.requirements.end())
      continue;
    script.requirements.push_back(e);
  }
}

// Gaining or losing a style counts as a change, but having none on either side does not.
bool style_changed(const cr::CreativeScript& script, const cr::CreativeScript& previous) {
  if (!script.style && !previous.style) return false;
  if (!script.style || !previous.style) return true;
  // Shares compare exactly: a NaN differs from everything, as `==` on the fields has it.
  return script.style->id != previous.style->id || !(script.style->params == previous.style->params);
}

// Lists beats in script order. Beats that were removed do not appear, because only the new
// script's beats are walked.
std::vector<std::string> changed_beats(const cr::CreativeScript& script, const cr::CreativeScript& previous) {
  const auto changed = changed_requirements(script, previous);
  // A changed style or a requirement for "all" marks each beat, even those with equal content.
  const bool all = style_changed(script, previous) || affects_all(changed);
  std::vector<std::string> out;
  for (const auto& b : script.beats) {
    const cr::ScriptBeat* before = find_beat(previous, b.id);
    if (all || !before || !(*before == b) || mentioned(changed, b.id) ||
        CreativeScriptInner::shots_changed(script, previous, b.id))
      out.push_back(b.id);
  }
  return out;
}

Restored restore_unmentioned_beats(cr::CreativeScript& script, const cr::CreativeScript& previous) {
  Restored out;
  std::vector<std::string> mentions;
  {
    // Copies: the changed requirements point into the script, whose beats are replaced below.
    const auto changed = changed_requirements(script, previous);
    // A changed requirement for the whole script permits changes anywhere, so nothing is restored.
    if (affects_all(changed)) return out;
    for (const auto* r : changed) mentions.insert(mentions.end(), r->affected_beats.begin(), r->affected_beats.end());
  }
  // Only a requirement for "all" permits a style change, so here the previous style returns, even
  // if that means none.
  if (style_changed(script, previous)) {
    script.style = previous.style;
    out.style = true;
  }
  for (auto& b : script.beats) {
    if (std::ranges::find(mentions, b.id) != mentions.end()) continue;
    const cr::ScriptBeat* before = find_beat(previous, b.id);
    // New beats have nothing to go back to and stay. Removed beats are not brought back.
    if (!before || *before == b) continue;
    b = *before;
    out.beats.push_back(b.id);
  }
  // A restored beat also gets its former steps, so that its content and length match again. Steps
  // of beats whose content was not restored are left alone, as are beats without an entry in both
  // plans.
  if (!out.beats.empty() && script.cut_plan && previous.cut_plan) {
    for (const auto& id : out.beats) {
      auto* now = find_shots(*script.cut_plan, id);
      const auto* then = find_shots(*previous.cut_plan, id);
      if (now && then) now->steps = then->steps;
    }
  }
  return out;
}

// One slot is enough for a beat to count as filled; whether its slots are valid or complete is not
// checked here.
std::vector<std::string> beats_without_fill(const cr::CreativeScript& script, std::span<const cr::BeatFill> fills) {
  std::vector<std::string> out;
  for (const auto& b : script.beats)
    if (std::ranges::find(fills, b.id, &cr::BeatFill::beat_id) == fills.end()) out.push_back(b.id);
  return out;
}

}  // namespace CreativeScriptExt

namespace CreativeScriptInner {

bool shots_changed(const cr::CreativeScript& script, const cr::CreativeScript& previous, std::string_view beat_id) {
  return steps_of(script, beat_id) != steps_of(previous, beat_id);
}

}  // namespace CreativeScriptInner

}  // namespace zo_creative_tools
