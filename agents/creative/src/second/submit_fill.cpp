/*
 * Takes the shots submitted for some beats, checks them and saves the beats that pass. The
 * submission is read and tidied, then refused as a whole for basic errors; after that the length,
 * step, group and speed rules and clashes over the same footage refuse single beats. Beats that
 * pass are stored even when others in the call are refused. While beats remain unfilled the answer
 * brings more candidates; once none remain, kept and new fills are merged and checked together,
 * and the merged list is returned as the complete fill.
 */
#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zo_bgm/brief_bgm_ext.hpp"
#include "zo_creative_agent/answers.hpp"
#include "zo_creative_agent/fill_tidy.hpp"
#include "zo_creative_agent/fill_use.hpp"
#include "zo_creative_agent/second/fill.hpp"
#include "zo_creative_agent/second/planner.hpp"
#include "zo_creative_agent/tool_context.hpp"
#include "zo_creative_tools/beat_fill.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_creative_tools/fill.hpp"
#include "zo_creative_tools/fill_read.hpp"
#include "zo_creative_tools/refusals.hpp"

namespace zo_creative_agent::second {

namespace rules = zo_creative_tools;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

constexpr std::size_t kCandidatesKept = 3;  // non-manual candidates a slot keeps
// Keeps the hint short when many windows are long enough.
constexpr std::size_t kLongWindowsShown = 6;

ToolError fill_refusal(std::string message) { return rules::refusal(rules::kInvalidFill, std::move(message)); }

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::set<std::string> beat_ids(const std::vector<creative::BeatFill>& fills) {
  std::set<std::string> ids;
  for (const auto& f : fills) ids.insert(f.beat_id);
  return ids;
}

void remove_beats(std::vector<creative::BeatFill>& fills, const std::set<std::string>& beats) {
  std::erase_if(fills, [&](const creative::BeatFill& f) { return beats.contains(f.beat_id); });
}

bool is_photo(const creative::PlanCatalog& catalog, std::string_view asset_id) {
  return rules::PlanCatalogExt::asset_kind(catalog, asset_id) == zo_contracts::MediaKind::image;
}

// A slot with more than three non-manual candidates keeps its manual ones, the recommended one and
// the first others, in their order.
std::vector<std::string> cap_candidates(creative::ScriptFill& fill) {
  std::vector<std::string> notes;
  for (auto& f : fill.beats) {
    // Manual candidates neither count towards the limit nor are ever removed by it.
    const auto agent_made = std::count_if(f.candidates.begin(), f.candidates.end(),
                                          [](const creative::BeatCandidate& c) { return !c.manual; });
    if (static_cast<std::size_t>(agent_made) <= kCandidatesKept) continue;
    std::set<std::size_t> keep;
    // The recommended candidate gets its place first. For a, b, c, d, e with e recommended, the
    // kept ones are e, a and b, stored as a, b, e; without this step e would be cut and the
    // recommendation would point nowhere.
    for (std::size_t i = 0; i < f.candidates.size(); ++i)
      if (!f.candidates[i].manual && f.recommended && f.candidates[i].id == *f.recommended) {
        keep.insert(i);
        break;
      }
    // When the recommendation is missing or manual, nothing is reserved and the first three
    // non-manual candidates fill the set.
    for (std::size_t i = 0; i < f.candidates.size() && keep.size() < kCandidatesKept; ++i)
      if (!f.candidates[i].manual) keep.insert(i);
    std::vector<creative::BeatCandidate> kept;
    // Walks by index, so the survivors keep their order whatever order they were chosen in.
    for (std::size_t i = 0; i < f.candidates.size(); ++i)
      if (f.candidates[i].manual || keep.contains(i)) kept.push_back(std::move(f.candidates[i]));
    f.candidates = std::move(kept);
    notes.push_back(fmt::format("{} 镜头位 {} 的候选超过 {} 个，已保留推荐项和前面的备选", f.beat_id, f.slot,
                                kCandidatesKept));
  }
  return notes;
}

// Collects the slots of one beat in submission order, because the rule checks look at all shots of
// a beat together.
std::vector<creative::BeatFill> fills_of(const std::vector<creative::BeatFill>& fills, std::string_view beat_id) {
  std::vector<creative::BeatFill> out;
  for (const auto& f : fills)
    if (f.beat_id == beat_id) out.push_back(f);
  return out;
}

// A beat refused for rework: its id and the text the model reads.
struct RefusedBeat {
  std::string beat_id;
  std::string text;
};

// A recommended shot taken by a slot, and that slot's label.
struct UsedShot {
  creative::BeatCandidate shot;
  std::string label;
};

// Result of settling clashes: refused beats have been removed from the submission already, and
// notes report the swaps made in the others.
struct Settled {
  std::vector<RefusedBeat> refused;
  std::vector<std::string> notes;
};

// Recommended shots of the submission that reuse footage taken by another beat or an earlier slot
// move to a free alternative; a beat with a slot that has none is refused and leaves the submission.
Settled settle_clashes(creative::ScriptFill& submission, const creative::CreativeScript& script,
                       const creative::PlanCatalog& catalog, const std::vector<creative::BeatFill>& kept,
                       const std::vector<creative::BeatFill>& fills) {
  const auto steps = rules::steps_apply(script);
  // Earlier fills of a submitted beat do not count as taken, since the new ones are meant to
  // replace them; otherwise resubmitting the same shot would clash with itself.
  const std::set<std::string> submitted = beat_ids(submission.beats);
  std::vector<UsedShot> used;
  for (const auto* list : {&kept, &fills})
    for (const auto& f : *list)
      if (!submitted.contains(f.beat_id))
        if (const auto* c = rules::BeatFillExt::recommended_candidate(f))
          used.push_back({*c, rules::slot_label(f.beat_id, f.slot)});
  // Returns the first taken shot that overlaps the candidate, or end when it is free. The
  // candidate's own asset decides whether the comparison is made as for a photo.
  auto clash = [&](const std::vector<UsedShot>& shots, const creative::BeatCandidate& c) {
    const bool photo = is_photo(catalog, c.asset_id);
    return std::find_if(shots.begin(), shots.end(), [&](const UsedShot& u) {
      return rules::overlaps(c, u.shot, photo, steps.apply, steps.step_us);
    });
  };

  Settled out;
  std::set<std::string> dropped;
  // Goes in script order rather than submission order, so an earlier beat keeps the footage and a
  // later one has to move.
  for (const auto& beat : script.beats) {
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < submission.beats.size(); ++i)
      if (submission.beats[i].beat_id == beat.id) slots.push_back(i);
    if (slots.empty()) continue;
    // Within a beat the lower slot has first claim on footage; equal slots stay in submission
    // order.
    std::stable_sort(slots.begin(), slots.end(), [&](std::size_t a, std::size_t b) {
      return submission.beats[a].slot < submission.beats[b].slot;
    });
    // Shots of this beat are added to a copy, which replaces the shared list only if the whole
    // beat passes. The shots of a refused beat therefore do not block the beats after it.
    std::vector<UsedShot> working = used;
    std::vector<std::pair<std::size_t, std::string>> swaps;
    std::vector<std::string> swap_notes;
    std::vector<std::string> problems;
    for (const std::size_t i : slots) {
      const creative::BeatFill& f = submission.beats[i];
      const auto* rec = rules::BeatFillExt::recommended_candidate(f);
      // A slot without a recommended candidate claims no footage.
      if (rec == nullptr) continue;
      const std::string label = rules::slot_label(f.beat_id, f.slot);
      const creative::BeatCandidate* chosen = rec;
      if (const auto hit = clash(working, *rec); hit != working.end()) {
        const creative::BeatCandidate* replacement = nullptr;
        // The first pass accepts only candidates with a good fit, the second accepts any. If a
        // weak one is listed before a good one and both are free, the good one is taken. The
        // recommended candidate cannot replace itself, as it clashes in both passes.
        for (const bool good_only : {true, false}) {
          for (const auto& c : f.candidates)
            if ((!good_only || c.fit == creative::Fit::good) && clash(working, c) == working.end()) {
              replacement = &c;
              break;
            }
          if (replacement != nullptr) break;
        }
        if (replacement != nullptr) {
          // The clash found is an iterator into the working list, so its label must be read before
          // the chosen shot is appended below.
          swap_notes.push_back(fmt::format("{} 的推荐 {} 与 {} 用了同一段素材，已换成备选 {}", label, rec->id,
                                           hit->label, replacement->id));
          // Only noted here: the recommendations change after all slots of the beat have passed,
          // so a refused beat is not left partly swapped.
          swaps.emplace_back(i, replacement->id);
          chosen = replacement;
        } else {
          // Goes on with the remaining slots, so the model reads all clashes of the beat in one
          // answer.
          problems.push_back(fmt::format(
              "{0} 与 {1} 的推荐项使用了同一段素材（{2} 的 {3}–{4} 秒），请为 {0} 换一个不重叠的候选或区间，{1} "
              "已通过、不用改",
              label, hit->label, rec->asset_id, rules::seconds_text(rec->source_in_us),
              rules::seconds_text(rec->source_out_us)));
        }
      }
      // Added even when the slot has a problem, so that later slots of the beat are compared with
      // it as well.
      working.push_back({*chosen, label});
    }
    // A beat stands or falls as a whole: one slot without a free alternative refuses all its slots
    // and discards its swaps and their notes.
    if (problems.empty()) {
      for (auto& [i, id] : swaps) submission.beats[i].recommended = std::move(id);
      out.notes.insert(out.notes.end(), swap_notes.begin(), swap_notes.end());
      used = std::move(working);
    } else {
      out.refused.push_back({beat.id, rules::join(problems, "\n")});
      dropped.insert(beat.id);
    }
  }
  remove_beats(submission.beats, dropped);
  return out;
}

// A submission read, its candidates capped and tidied: all notes for the answer, and the tidying
// notes alone.
struct ReadFill {
  creative::ScriptFill submission;
  std::vector<std::string> notes;
  std::vector<std::string> tidied;
};

// Turns the tool arguments into a submission. An unreadable or empty one is refused before
// anything is stored.
Result<ReadFill> read_submission(const json::Value& arguments, const creative::CreativeScript& plan,
                                 const creative::PlanCatalog& catalog) {
  auto read = rules::ScriptFillExt::from_agent_value(arguments);
  if (!read) return std::unexpected(fill_refusal(fmt::format("素材格式无效：{}", read.error().text())));
  ReadFill out{std::move(*read), {}, {}};
  if (out.submission.beats.empty()) return std::unexpected(fill_refusal("至少提交一段"));
  const auto steps = rules::steps_apply(plan);
  // Capping comes first, so tidying works on, and reports, only candidates that remain.
  out.notes = cap_candidates(out.submission);
  out.tidied = repair_fill(out.submission, catalog, steps.apply, steps.step_us);
  // The tidying notes are copied, not moved: the answer shows them among all notes, and the length
  // hint searches them on their own.
  out.notes.insert(out.notes.end(), out.tidied.begin(), out.tidied.end());
  return out;
}

// The whole submission refused: a fill the script does not accept, a beat not to be filled, or a
// shot that is not weak over a hard quality issue.
rules::Check check_submitted_beats(const creative::ScriptFill& submission, const creative::CreativeScript& plan,
                                   const Planner& p) {
  // Runs before the loop, so the beats below have already been accepted against the script and
  // catalog.
  if (auto check = rules::validate_beat_fills(submission.beats, plan, p.tools.catalog); !check) return check;
  for (const auto& f : submission.beats) {
    // Beats covered by kept fills are not in this list; letting them through would give one beat
    // both a kept and a new fill.
    if (!contains(p.beats_to_fill, f.beat_id))
      return std::unexpected(fill_refusal(fmt::format("{} 不需要重新填素材，已有素材会被保留", f.beat_id)));
    // The quality lookup is optional; without it this check does not apply.
    if (!p.tools.quality_issues) continue;
    for (const auto& c : f.candidates) {
      // A candidate marked weak may overlap a hard quality issue, which is the way out that the
      // refusal text names.
      if (c.fit == creative::Fit::weak) continue;
      for (const auto& issue : p.tools.quality_issues(c.asset_id, {c.source_in_us, c.source_out_us}))
        if (issue.severity == zo_contracts::analysis::IssueSeverity::hard)
          return std::unexpected(fill_refusal(fmt::format(
              "{}/{} 与画质问题“{}”重叠：换一个干净的区间，或把 fit 改为 weak 并说明", f.beat_id, c.id, issue.kind)));
    }
  }
  return {};
}

// What a beat whose shots break the length rules is told: the window limit, the intervals tidied
// into their windows, and the long windows among its candidates.
std::string length_hint(const std::string& id, const std::vector<std::string>& tidied, const Planner& p) {
  // Needs a cut plan. The caller asks for the hint only after a length check failed, and those
  // checks run only with a cut plan.
  const std::int64_t longest_us = p.script->cut_plan->shot_max_us;
  std::string text = fmt::format(
      "\n提示：一个镜头的区间不能超出它所在的窗口；镜头最长 {} 秒，窗口比它短的，镜头只能取到窗口那么长，"
      "凑不够时间就多放几个镜头位，或换更长的窗口（候选里的 length_s 是窗口长度）。",
      rules::seconds_text(longest_us));
  std::vector<std::string> clipped;
  // The slash keeps ids apart that begin alike: notes for b10 start with "b10/" and do not match
  // "b1/".
  const std::string prefix = id + "/";
  for (const auto& n : tidied)
    if (n.starts_with(prefix) && n.find("区间") != std::string::npos) clipped.push_back(n);
  if (!clipped.empty()) text += fmt::format("你提交的区间有的比窗口长，已被截到窗口里：{}。", rules::join(clipped, "；"));
  std::vector<std::string> long_windows;
  // Window lengths in the match data are in seconds while the plan uses microseconds: 4,000,000
  // becomes 4.0, so a 4.0 second window is listed and a 3.9 second one is not.
  const double longest_s = static_cast<double>(longest_us) / 1'000'000.0;
  if (const auto m = p.beat_matches.find(id); m != p.beat_matches.end())
    for (const auto& match : m->second) {
      // The limit counts listed windows, not examined ones, so short windows at the front do not
      // use it up.
      if (long_windows.size() == kLongWindowsShown) break;
      const json::Value& length = match.json["length_s"];
      if (length.is_number() && length.number() >= longest_s)
        long_windows.push_back(fmt::format("{}/{}（{:.1f} 秒）", match.asset_id, match.window_id, length.number()));
    }
  // With no window long enough the model is told other ways out, such as more short shots, a new
  // search or a revision of the beat.
  text += long_windows.empty()
              ? std::string("这一段的候选里没有能取满最长镜头的窗口：多放几个短镜头，或用 search_media "
                            "另找更长的窗口，或用 revise_beats 改这一段要找的画面。")
              : fmt::format("这一段候选里能取满最长镜头的窗口：{}。", rules::join(long_windows));
  return text;
}

// The beats whose shots break the cut plan's or the speed rules, beat by beat in order of first
// appearance, each with its problems one per line.
std::vector<RefusedBeat> refuse_by_rules(const creative::ScriptFill& submission, const std::vector<std::string>& tidied,
                                         const Planner& p) {
  const creative::CreativeScript& plan = *p.script;
  const creative::PlanCatalog& catalog = p.tools.catalog;
  const auto& bgm = p.input.brief.bgm;
  // Asking for cues is not enough: the music must also yield a cue step, or the shots are checked
  // as not lying on cues.
  const bool on_cues = bgm && bgm->plan_on_cues && zo_bgm::cue_step_us(*bgm).has_value();
  std::vector<RefusedBeat> refused;
  std::vector<std::string> seen;
  for (const auto& first : submission.beats) {
    const std::string& id = first.beat_id;
    // A beat with several slots appears several times in the submission; its slots are checked
    // together at the first one.
    if (contains(seen, id)) continue;
    seen.push_back(id);
    const auto slots = fills_of(submission.beats, id);
    std::vector<std::string> problems;
    bool length_failed = false;
    // Collects the message of a failed check and remembers whether a length rule was among the
    // failures, since only those call for the length hint.
    auto add = [&](const rules::Check& check, bool length) {
      if (check) return;
      problems.push_back(check.error().message);
      length_failed = length_failed || length;
    };
    // Shot, step and group rules depend on the cut plan and are skipped without one; the speed
    // check below applies either way.
    if (plan.cut_plan) {
      add(rules::CreativeScriptExt::check_beat_shots(plan, id, slots, catalog, on_cues), true);
      if (bgm) add(rules::CreativeScriptExt::check_beat_steps(plan, id, slots, catalog, *bgm), true);
      // Not marked as a length failure: advice about longer windows would not help against a
      // broken group rule.
      add(rules::CreativeScriptExt::check_beat_groups(plan, id, slots, p.group_index), false);
    }
    add(check_fill_speed(slots, catalog, p.options.speed), false);
    if (problems.empty()) continue;
    std::string text = rules::join(problems, "\n");
    if (length_failed) text += length_hint(id, tidied, p);
    refused.push_back({id, std::move(text)});
  }
  return refused;
}

// The refusal naming every refused beat; the others of the call were kept.
ToolError beats_refusal(const std::vector<RefusedBeat>& refused) {
  // Names the ids again after the reasons, so the model can tell which beats to send anew and
  // which were kept.
  std::vector<std::string> refused_texts;
  std::vector<std::string> refused_ids;
  for (const auto& r : refused) {
    refused_texts.push_back(r.text);
    refused_ids.push_back(r.beat_id);
  }
  return fill_refusal(fmt::format("{}\n（需要重做：{}；同一次提交里的其他段已保留）", rules::join(refused_texts, "\n"),
                                  rules::join(refused_ids)));
}

// The beats to fill that have no fill yet, in their order.
std::vector<std::string> still_unfilled(const std::vector<std::string>& to_fill,
                                        const std::vector<creative::BeatFill>& fills) {
  const std::set<std::string> filled = beat_ids(fills);
  std::vector<std::string> missing;
  for (const auto& b : to_fill)
    if (!filled.contains(b)) missing.push_back(b);
  return missing;
}

// The kept and new fills merged in script order, clashing recommendations swapped (their notes
// added), checked as a whole.
Result<std::vector<creative::BeatFill>> merged_fills(const creative::CreativeScript& plan,
                                                     const creative::PlanCatalog& catalog,
                                                     const std::vector<creative::BeatFill>& kept,
                                                     const std::vector<creative::BeatFill>& fills,
                                                     std::vector<std::string>& notes) {
  const auto steps = rules::steps_apply(plan);
  // Works on a merged copy; the planner's own two lists keep their recommendations as they were.
  auto merged = rules::merge_fills(plan, kept, fills);
  // Swapping comes before the check, so the check sees the recommendations that will be returned.
  // The notes are added even if the check then fails.
  const auto swaps = rules::swap_conflicting_recommendations(merged, catalog, steps.apply, steps.step_us);
  notes.insert(notes.end(), swaps.begin(), swaps.end());
  if (auto check = rules::validate_fill(creative::ScriptFill{merged}, plan, catalog); !check)
    return std::unexpected(std::move(check.error()));
  return merged;
}

}  // namespace

// Copies the ids into a set with the default ordering, because the two set types do not convert
// into each other.
std::vector<std::string> Planner::drop_clashing(const creative::CreativeScript& for_script,
                                                const std::set<std::string, std::less<>>& ids) {
  return drop_clashing_fills(for_script, tools.catalog, kept_fills, fills, std::set<std::string>(ids.begin(), ids.end()));
}

// A refusal does not mean that nothing changed. Up to the check of the submitted beats the stored
// fills are untouched; after it, the beats that passed have been stored even if the call returns
// an error.
Result<Submitted> Planner::submit_fill(const json::Value& arguments) {
  // Cleared first, so that a refusal on an early return below counts towards giving up.
  refusal_not_counted = false;
  if (!script) return std::unexpected(fill_refusal("请先调用 submit_script 提交脚本"));
  const creative::CreativeScript& plan = *script;
  const creative::PlanCatalog& catalog = tools.catalog;

  auto read = read_submission(arguments, plan, catalog);
  if (!read) return std::unexpected(std::move(read.error()));
  auto [submission, notes, tidied] = std::move(*read);
  if (auto check = check_submitted_beats(submission, plan, *this); !check)
    return std::unexpected(std::move(check.error()));

  // Rule breaks are taken out before clashes are settled, so a beat that fails anyway does not
  // take footage from the others. Its earlier fill stays stored and still counts as taken.
  std::vector<RefusedBeat> refused = refuse_by_rules(submission, tidied, *this);
  std::erase_if(submission.beats, [&](const creative::BeatFill& f) {
    return std::any_of(refused.begin(), refused.end(), [&](const RefusedBeat& r) { return r.beat_id == f.beat_id; });
  });
  Settled settled = settle_clashes(submission, plan, catalog, kept_fills, fills);
  refused.insert(refused.end(), settled.refused.begin(), settled.refused.end());
  notes.insert(notes.end(), settled.notes.begin(), settled.notes.end());

  // A call that fills a beat for the first time made progress: its refusal does not count.
  const std::set<std::string> submitted = beat_ids(submission.beats);
  const std::set<std::string> filled_before = beat_ids(fills);
  // With b1 stored, a call that passes b2 and fails b3 is not counted; one that passes b1 again
  // and fails b3 is. after_call reads the flag when the call has failed.
  refusal_not_counted = std::any_of(submitted.begin(), submitted.end(),
                                    [&](const std::string& b) { return !filled_before.contains(b); });
  // The old slots of a submitted beat all go before the new ones are added, so sending one slot
  // replaces the whole beat.
  remove_beats(fills, submitted);
  fills.insert(fills.end(), submission.beats.begin(), submission.beats.end());
  // Must follow the storing above, because the refusal tells the model that the other beats were
  // kept.
  if (!refused.empty()) return std::unexpected(beats_refusal(refused));

  // The missing beats are listed in full, while the candidates beside them come in batches and
  // skip beats already offered.
  if (std::vector<std::string> missing = still_unfilled(beats_to_fill, fills); !missing.empty()) {
    auto candidates = candidates_for_unfilled();
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    const FillAccepted out{true, notes, std::move(*candidates), std::move(missing),
                           use_report(catalog, kept_fills, fills), false};
    // The empty second part tells the caller that the fill is not complete yet.
    return Submitted{answer_value(out), std::nullopt};
  }

  auto merged = merged_fills(plan, catalog, kept_fills, fills, notes);
  if (!merged) {
    // When the merged fill fails, first only the clashing beats among those just submitted are
    // sent back for rework.
    std::vector<std::string> redo = drop_clashing(plan, std::set<std::string, std::less<>>(submitted.begin(), submitted.end()));
    // If no clash explains the failure, all beats of this call are removed and named in filling
    // order, so the model has something to redo and the next call does not start from the same
    // failing state.
    if (redo.empty()) {
      remove_beats(fills, submitted);
      for (const auto& b : beats_to_fill)
        if (submitted.contains(b)) redo.push_back(b);
    }
    return std::unexpected(ToolError(merged.error().code, fmt::format("{}（需要重做：{}；同一次提交里的其他段已保留）",
                                                                     merged.error().message, rules::join(redo))));
  }
  const FillAccepted out{true, notes, {}, std::nullopt, {}, true};
  // Hands over the merged list, not the stored fills, since only the merged one has the swapped
  // recommendations and passed the check as a whole.
  return Submitted{answer_value(out), std::move(*merged)};
}

}  // namespace zo_creative_agent::second
