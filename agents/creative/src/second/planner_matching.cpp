/*
 * Finds catalog windows that match a beat's visual needs and offers them to the model in small
 * batches. A batch first counts the searches it will need, then matches its beats one by one; each
 * real search passes through one function that counts it, reports progress and records its time.
 * Matches are stored per beat, so a beat is matched again only when its entry is replaced. The
 * cache, the two search counters and the record of offered beats are shared with the revision and
 * fill steps.
 */
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "zo_basics/clock.hpp"
#include "zo_bgm/brief_bgm_ext.hpp"
#include "zo_creative_agent/second/planner.hpp"
#include "zo_creative_tools/script_ext.hpp"

namespace zo_creative_agent::second {

namespace {

// Upper bound of beats in one answer: with six unfilled beats the first call offers four and the
// next offers the other two.
constexpr std::size_t kBeatsPerOffer = 4;

bool has_fill(const std::vector<creative::BeatFill>& fills, std::string_view beat_id) {
  return std::ranges::any_of(fills, [&](const creative::BeatFill& f) { return f.beat_id == beat_id; });
}

// The searched needs of these beats that no search has answered yet, each text once.
std::uint64_t uncached_needs(const std::vector<const creative::ScriptBeat*>& beats, const second::SearchCache& cache) {
  std::set<std::string, std::less<>> texts;
  for (const creative::ScriptBeat* beat : beats)
    for (std::string& need : second::searched_needs(*beat))
      if (!cache.contains(need)) texts.insert(std::move(need));
  return texts.size();
}

}  // namespace

// No value means that shots are not planned on music cues, either because there is no music or
// because the plan flag is off.
std::optional<std::int64_t> Planner::cue_step() const {
  const auto& bgm = input.brief.bgm;
  if (!bgm || !bgm->plan_on_cues) return std::nullopt;
  return zo_bgm::cue_step_us(*bgm);
}

zo_contracts::Result<std::vector<zo_search::index::SearchHit>> Planner::search_need(
    std::string_view need, std::optional<zo_contracts::MediaKind> kind) {
  // Counted before the search runs, and the total is raised to match, so the progress text cannot
  // show more searches than its total, such as 4/3.
  ++searches_used;
  search_budget = std::max(search_budget, searches_used);
  if (tools.progress) tools.progress(fmt::format("按画面需求搜素材 {}/{}", searches_used, search_budget));
  const auto started = std::chrono::steady_clock::now();
  auto found = tools.search(need, kind);
  // Recorded before the error check, so a failed search is traced too.
  searches.push_back(SearchTrace{std::string(need), zo_basics::elapsed_ms(started)});
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->second);
}

zo_contracts::Result<std::vector<second::Matched>> Planner::match_needs(const creative::ScriptBeat& beat) {
  // A beat that arrives when the round is used up opens a round of its own; otherwise it continues
  // the caller's count.
  if (searches_used >= search_budget) {
    search_budget = uncached_needs({&beat}, search_cache);
    searches_used = 0;
  }
  auto matches = second::match_need(
      [this](std::string_view need, std::optional<zo_contracts::MediaKind> kind) { return search_need(need, kind); },
      search_cache, tools.catalog, beat, group_index, cue_step());
  // Kept besides being returned, because the end of the turn reads it and stops the run.
  if (!matches) search_error = matches.error();
  return matches;
}

zo_contracts::Result<json::Value> Planner::candidates_for_unfilled() {
  if (!script) return std::unexpected(zo_contracts::ToolError("invalid_fill", "请先提交脚本"));
  std::vector<std::string> ids;
  for (const std::string& id : beats_to_fill) {
    if (ids.size() == kBeatsPerOffer) break;
    // Beats offered before are passed over even while unfilled, so repeated calls move on through
    // the script.
    if (!has_fill(fills, id) && !offered_beats.contains(id)) ids.push_back(id);
  }

  std::vector<const creative::ScriptBeat*> to_match;
  for (const std::string& id : ids)
    if (!beat_matches.contains(id))
      if (const auto* beat = zo_creative_tools::CreativeScriptExt::beat(*script, id)) to_match.push_back(beat);
  // The round covers the whole batch: two beats with needs {a, b} and {b, c}, none cached, count
  // as three searches.
  searches_used = 0;
  search_budget = uncached_needs(to_match, search_cache);

  for (const std::string& id : ids) {
    if (!beat_matches.contains(id)) {
      if (const auto* beat = zo_creative_tools::CreativeScriptExt::beat(*script, id)) {
        auto matches = match_needs(*beat);
        if (!matches) return std::unexpected(std::move(matches.error()));
        beat_matches.insert_or_assign(id, std::move(*matches));
      }
    }
    // Marked only once its matching succeeded; an error above leaves this beat and the later ones
    // free to be offered again.
    offered_beats.insert(id);
  }
  return second::candidate_list(*script, beat_matches, ids);
}

}  // namespace zo_creative_agent::second
