/*
 * Rewrites the purpose and visual needs of chosen beats in an accepted script and finds new
 * windows for them. All edits go to a copy, and the matches wait beside it until every beat has a
 * match and the copy validates. Only then are the matches, revision counts, fills, list of beats
 * to fill and script replaced together. The revised beats lose their old fills and come back as
 * beats to fill, with their new candidates in the answer.
 */
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_agent/second/matching.hpp"
#include "zo_creative_agent/second/planner.hpp"
#include "zo_creative_agent/tool_context.hpp"
#include "zo_creative_tools/refusals.hpp"
#include "zo_creative_tools/script_ext.hpp"

namespace zo_creative_agent::second {

namespace rules = zo_creative_tools;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

// The answer to an accepted call; still_to_fill covers the whole script, not just the revised
// beats.
struct BeatsRevised {
  bool accepted = true;
  json::Value candidates;
  std::vector<std::string> revised;
  std::vector<std::string> still_to_fill;
};
ZO_RECORD(BeatsRevised, ZO_F(accepted), ZO_F(candidates), ZO_F(revised), ZO_F(still_to_fill))
ZO_RECORD_DEFINE(BeatsRevised)

constexpr std::string_view kInvalidRevision = "invalid_revision";

std::unexpected<ToolError> revision_refusal(std::string message) {
  return std::unexpected(rules::refusal(kInvalidRevision, std::move(message)));
}

// A member that is a JSON string, trimmed; "" otherwise.
std::string trimmed_text(const json::Value& object, std::string_view key) {
  const json::Value& v = object[key];
  return v.is_string() ? std::string(zo_contracts::text::trim_white_space(v.as_string())) : std::string();
}

// Anything but an array gives an empty list, and items that are blank or not strings are dropped,
// so [" a ", "", 3] becomes ["a"].
std::vector<std::string> trimmed_texts(const json::Value& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list.as_array()) {
    if (!item.is_string()) continue;
    auto text = zo_contracts::text::trim_white_space(item.as_string());
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

// The pointer goes into the script's own beat list, so it holds only while that list is not
// resized. Null when no beat has the id.
creative::ScriptBeat* beat_of(creative::CreativeScript& script, std::string_view id) {
  for (auto& b : script.beats)
    if (b.id == id) return &b;
  return nullptr;
}

}  // namespace

Result<json::Value> Planner::revise_beats(const json::Value& arguments) {
  if (!script) return revision_refusal("请先提交脚本");
  // Every edit below works on this copy, so a return before the commit leaves the script as it
  // was.
  creative::CreativeScript draft = *script;
  const json::Value& revisions_arg = arguments["beats"];
  if (!revisions_arg.is_array() || revisions_arg.as_array().empty()) return revision_refusal("beats 至少要有一段");

  std::vector<std::string> revised;
  for (const auto& revision : revisions_arg.as_array()) {
    const std::string id = trimmed_text(revision, "id");
    creative::ScriptBeat* beat = beat_of(draft, id);
    if (beat == nullptr) return revision_refusal(fmt::format("脚本里没有这一段：{}", id));
    const std::string purpose = trimmed_text(revision, "purpose");
    const std::string reason = trimmed_text(revision, "reason");
    std::vector<std::string> needs = trimmed_texts(revision["visual_needs"]);
    // Checked after trimming, so a list of blank needs is refused like a missing one.
    if (purpose.empty() || reason.empty() || needs.empty())
      return revision_refusal(fmt::format("{}：purpose、visual_needs 和 reason 都要写", id));
    // A second entry for the same beat would overwrite the first and count the beat as revised
    // twice.
    if (std::ranges::find(revised, id) != revised.end())
      return revision_refusal(fmt::format("{} 在这次调用里出现了多次", id));
    // Only accepted revisions are counted, so a beat can be changed twice and the third attempt is
    // refused.
    if (auto count = revisions.find(id); count != revisions.end() && count->second >= 2)
      return revision_refusal(fmt::format("{} 已经改过两次，不能再改：选最接近的一个窗口，fit 写 weak，并写 gap", id));

    // Must come before the needs are overwritten, since the text quotes both the old and the new
    // ones.
    draft.adjustments.push_back(
        {fmt::format("{}：画面需求从「{}」改为「{}」", id, rules::join(beat->visual_needs, "；"), rules::join(needs, "；")),
         reason});
    beat->purpose = purpose;
    beat->visual_needs = std::move(needs);
    // Optional: when it is missing or blank, the beat keeps its earlier order basis.
    if (std::string basis = trimmed_text(revision, "order_basis"); !basis.empty()) beat->order_basis = std::move(basis);
    // The listed windows were found for the old needs; the list is filled again from the new
    // matches before validation.
    beat->feasibility.clear();
    revised.push_back(id);
  }

  // One search round for the needs of the revised beats that no earlier search answered.
  {
    std::set<std::string, std::less<>> needs;
    for (const auto& id : revised)
      for (auto& need : second::searched_needs(*beat_of(draft, id)))
        if (!search_cache.contains(need)) needs.insert(std::move(need));
    // Opens one round for all revised beats, so the matching below counts progress across them
    // instead of beat by beat.
    searches_used = 0;
    search_budget = needs.size();
  }
  // The new matches wait here until the revised script passes; a refused revision changes no
  // matches, offers nothing and is not counted.
  std::vector<std::vector<second::Matched>> staged;
  std::vector<std::string> unmatched;
  for (const auto& id : revised) {
    auto matches = match_needs(creative::ScriptBeat(*beat_of(draft, id)));
    // A failed search is not a refusal the model can answer: match_needs has stored the error, and
    // it ends the run when the turn finishes.
    if (!matches) return std::unexpected(std::move(matches.error()));
    // Collected rather than returned at once, so the refusal names all beats without a match.
    if (matches->empty()) unmatched.push_back(id);
    staged.push_back(std::move(*matches));
  }
  if (!unmatched.empty())
    return revision_refusal(fmt::format(
        "改写后 {} 在素材里仍没有检索到相符的窗口，脚本没有改：换一个素材里更可能有的画面再提交", rules::join(unmatched)));
  for (std::size_t i = 0; i < revised.size(); ++i) {
    creative::ScriptBeat& beat = *beat_of(draft, revised[i]);
    // At most the first three matches are noted; a beat with two matches gets two entries.
    for (std::size_t j = 0; j < staged[i].size() && j < 3; ++j)
      beat.feasibility.push_back({staged[i][j].asset_id, staged[i][j].window_id});
  }
  if (auto check = rules::CreativeScriptExt::validate(draft, tools.catalog, input.brief); !check)
    return std::unexpected(std::move(check.error()));

  // The commit starts here. No later step returns a refusal, so the planner's state cannot end up
  // half changed.
  for (std::size_t i = 0; i < revised.size(); ++i) {
    beat_matches.insert_or_assign(revised[i], std::move(staged[i]));
    offered_beats.insert(revised[i]);
    ++revisions[revised[i]];
  }
  auto is_revised = [&](const creative::BeatFill& f) { return std::ranges::find(revised, f.beat_id) != revised.end(); };
  // Both lists are cleared of the revised beats, because their shots were chosen for the old
  // needs, even those kept from before the run.
  std::erase_if(fills, is_revised);
  std::erase_if(kept_fills, is_revised);
  // Rebuilt by walking the draft, which keeps script order and adds revised beats that needed no
  // filling before. With b1 and b4 to fill and b2 revised, the list becomes b1, b2, b4.
  std::vector<std::string> to_fill;
  for (const auto& beat : draft.beats)
    if (std::ranges::find(beats_to_fill, beat.id) != beats_to_fill.end() ||
        std::ranges::find(revised, beat.id) != revised.end())
      to_fill.push_back(beat.id);
  beats_to_fill = std::move(to_fill);
  // Has to read the draft before the next line moves it away.
  json::Value candidates = second::candidate_list(draft, beat_matches, revised);
  script = std::move(draft);

  std::vector<std::string> still;
  for (const auto& id : beats_to_fill)
    if (std::ranges::none_of(fills, [&](const creative::BeatFill& f) { return f.beat_id == id; })) still.push_back(id);
  const BeatsRevised out{true, std::move(candidates), revised, std::move(still)};
  // Booleans, texts and generic values: the conversion cannot fail.
  return json::value_of(out);
}

}  // namespace zo_creative_agent::second
