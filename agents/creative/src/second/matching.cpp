/*
 * Finds the windows that can serve each beat of a script and describes them, and the whole
 * catalog, as JSON for a model. The needs of a beat are searched through a cache shared between
 * calls, the hits are interleaved, filtered and freed of duplicates, and each kept window becomes
 * a `Matched`. A beat tied to scene groups takes windows from those groups only and gets the rest
 * of their windows as well; other beats get a limited number. The lengths count a run of windows
 * from the window's start, and later supply checks read them back from the JSON.
 */
#include "zo_creative_agent/second/matching.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <optional>
#include <set>
#include <utility>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"
#include "zo_contracts/visual/vocabulary.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_creative_tools/script_ext.hpp"

namespace zo_creative_agent::second {

namespace json = zo_contracts::json;
namespace cr = zo_contracts::creative;
using zo_contracts::MediaKind;
using zo_creative_tools::CatalogAssetExt::extended_end_us;
using zo_search::index::SearchHit;

namespace {

constexpr std::size_t kMaxSearchedNeeds = 4;
constexpr std::int64_t kMinMatches = 12;
constexpr std::int64_t kMaxMatches = 40;
constexpr double kMicros = 1'000'000.0;

// Halves away from zero, to one decimal.
double one_decimal(double x) { return std::round(x * 10) / 10; }

template <class E>
std::string name_text(E value) {
  return std::string(zo_contracts::visual::name_of(value));
}

// A matched window as the model sees it; what is not known is left out.
struct MatchedWindow {
  std::string asset_id;
  std::string window_id;
  std::string name;
  zo_contracts::analysis::TimeRange range;
  std::string title;
  std::optional<std::uint64_t> matched_need;  // position of the need whose search found it
  std::optional<std::string> matched_observation;
  std::optional<std::int64_t> matched_at_us, matched_until_us;
  std::vector<std::int64_t> cuts_us;
  std::optional<double> length_s;         // videos: the run of windows it starts, one decimal
  std::optional<std::int64_t> max_steps;  // videos, with cue steps
  std::optional<std::string> orientation;
  std::optional<double> fps;
  std::optional<std::string> shot_size;
  std::optional<std::string> at;
  std::optional<std::string> place;
  std::optional<std::string> place_name;
  std::optional<std::string> group;
  std::optional<std::uint64_t> group_pos;
  std::optional<std::string> people;
};
ZO_RECORD(MatchedWindow, ZO_F(asset_id), ZO_F(window_id), ZO_F(name), ZO_F(range), ZO_F(title),
          ZO_F(matched_need).skip(), ZO_F(matched_observation).skip(), ZO_F(matched_at_us).skip(),
          ZO_F(matched_until_us).skip(), ZO_F(cuts_us).skip(), ZO_F(length_s).skip(), ZO_F(max_steps).skip(),
          ZO_F(orientation).skip(), ZO_F(fps).skip(), ZO_F(shot_size).skip(), ZO_F(at).skip(), ZO_F(place).skip(),
          ZO_F(place_name).skip(), ZO_F(group).skip(), ZO_F(group_pos).skip(), ZO_F(people).skip())
ZO_RECORD_DEFINE(MatchedWindow)

struct CandidateListEntry {
  std::string beat_id;
  std::vector<std::string> searched_needs;
  std::vector<json::Value> windows;
};
ZO_RECORD(CandidateListEntry, ZO_F(beat_id), ZO_F(searched_needs), ZO_F(windows))
ZO_RECORD_DEFINE(CandidateListEntry)

// Seconds of the video windows' runs; the median and the hint are null without any.
struct MatchWindowSeconds {
  std::optional<double> median, shot_max_hint_s;
  double percent_at_least_4s = 0, percent_at_least_6s = 0;
};
ZO_RECORD(MatchWindowSeconds, ZO_F(median), ZO_F(shot_max_hint_s), ZO_F(percent_at_least_4s),
          ZO_F(percent_at_least_6s))
ZO_RECORD_DEFINE(MatchWindowSeconds)

struct MatchOrientation {
  std::uint64_t landscape = 0, portrait = 0, square_or_unknown = 0;
};
ZO_RECORD(MatchOrientation, ZO_F(landscape), ZO_F(portrait), ZO_F(square_or_unknown))
ZO_RECORD_DEFINE(MatchOrientation)

struct MatchOverview {
  std::uint64_t assets = 0, videos = 0, images = 0, windows = 0;
  MatchWindowSeconds window_seconds;
  double duration_s = 0;  // rounded
  MatchOrientation orientation;
};
ZO_RECORD(MatchOverview, ZO_F(assets), ZO_F(videos), ZO_F(images), ZO_F(windows), ZO_F(window_seconds),
          ZO_F(duration_s), ZO_F(orientation))
ZO_RECORD_DEFINE(MatchOverview)

// From the window's start to the end of the run of windows it starts, in µs.
std::int64_t run_length_us(const cr::CatalogAsset& asset, const cr::CatalogWindow& window) {
  // The run may go past the window's own end, so the length can be greater than that of `range`.
  return zo_contracts::saturating_sub(extended_end_us(asset, window.id), window.range.start_us);
}

// How many whole cue steps a run holds, a step missed by less than 5 % counting; 0 for a step
// that is not positive.
std::int64_t steps_in(std::int64_t length_us, std::int64_t step_us) {
  if (step_us <= 0) return 0;
  // With a step of 1 s, a run of 2.98 s counts as 3 steps (2.98 + 0.05 = 3.03) and one of 2.9 s as
  // 2. The outer bound turns a negative length into 0.
  return std::max<std::int64_t>(
      zo_contracts::saturating_cast<std::int64_t>(
          std::floor(static_cast<double>(length_us) / static_cast<double>(step_us) + 0.05)),
      0);
}

// At most kMaxMatches; ceil(target in seconds), at least kMinMatches.
std::size_t match_limit(std::int64_t target_duration_us) {
  const std::int64_t t = std::max<std::int64_t>(target_duration_us, 0);
  // Rounds up by quotient and remainder, so nothing is added to `t` that could overflow. A target
  // of 12.5 s gives 13 matches, 5 s is raised to 12 and 90 s is held at 40.
  const std::int64_t seconds = t / 1'000'000 + (t % 1'000'000 != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::clamp(seconds, kMinMatches, kMaxMatches));
}

bool in_groups(const std::vector<const zo_scene_groups::SceneGroup*>& groups, std::string_view asset_id) {
  for (const auto* g : groups)
    if (std::ranges::find(g->assets, asset_id) != g->assets.end()) return true;
  return false;
}

}  // namespace

Matched Matched::to_json(const zo_scene_groups::GroupIndex& groups, std::optional<std::int64_t> cue_step_us,
                         const cr::CatalogAsset& asset, const cr::CatalogWindow& window,
                         std::optional<std::pair<std::size_t, const SearchHit*>> hit) {
  MatchedWindow o;
  o.asset_id = asset.asset_id;
  o.window_id = window.id;
  o.name = asset.name;
  o.range = window.range;
  o.title = window.title;
  // No hit means the window was added because its group belongs to the beat. The matched fields
  // then stay empty and are left out of the JSON.
  if (hit) {
    o.matched_need = hit->first;
    if (hit->second && hit->second->matched_claim_index) {
      // The index is checked against each list by itself, because the texts, start times and end
      // times are separate lists that need not be equally long.
      const std::uint64_t i = *hit->second->matched_claim_index;
      if (i < window.claims.size()) o.matched_observation = window.claims[i].text;
      if (i < window.claim_at_us.size() && window.claim_at_us[i]) {
        const std::int64_t at = *window.claim_at_us[i];
        const std::optional<std::int64_t> until =
            i < window.claim_until_us.size() ? window.claim_until_us[i] : std::nullopt;
        o.matched_at_us = at;
        // An observation without an end time is given its start as the end, so the two fields
        // appear together or not at all.
        o.matched_until_us = until.value_or(at);
      }
    }
  }
  o.cuts_us = window.cuts_us;
  // Images get no length. `check_beat_supply` takes a missing "length_s" as room for one longest
  // shot, so leaving it out for a video would overstate the supply.
  if (asset.kind == MediaKind::video) {
    const std::int64_t length_us = run_length_us(asset, window);
    o.length_s = one_decimal(static_cast<double>(length_us) / kMicros);
    // Uses the exact length, not the rounded one, so `length_s` and `max_steps` may seem to
    // disagree slightly near a step boundary.
    if (cue_step_us) o.max_steps = steps_in(length_us, *cue_step_us);
  }
  if (asset.orientation) o.orientation = name_text(*asset.orientation);
  o.fps = asset.fps;
  if (window.scene.shot_size != zo_contracts::visual::ShotSize::unknown) o.shot_size = name_text(window.scene.shot_size);
  o.at = asset.at;
  if (asset.place) {
    o.place = asset.place->place;
    // Falls back to the area when the place has no name.
    o.place_name = asset.place->name ? asset.place->name : asset.place->area;
  }
  if (const auto* g = groups.group_of(asset.asset_id)) {
    o.group = g->id;
    const auto pos = std::ranges::find_if(g->windows, [&](const zo_scene_groups::GroupWindow& w) {
      return w.asset_id == asset.asset_id && w.window_id == window.id;
    });
    // The position is counted from 0 within the group's own window order. A window that the group
    // does not list gets the group id but no position.
    if (pos != g->windows.end()) o.group_pos = static_cast<std::uint64_t>(pos - g->windows.begin());
  }
  if (asset.presence != zo_contracts::visual::PeoplePresence::unknown) o.people = name_text(asset.presence);
  // The ids are kept beside the JSON so that code can identify the window without reading the JSON
  // again.
  return Matched{asset.asset_id, window.id, json::value_of(o)};
}

std::vector<std::string> searched_needs(const cr::ScriptBeat& beat) {
  std::vector<std::string> out;
  for (const std::string& need : beat.visual_needs) {
    // The limit is tested against what was kept, so blank needs do not use up one of the four
    // places.
    if (out.size() == kMaxSearchedNeeds) break;
    const std::string_view t = zo_contracts::text::trim_white_space(need);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

zo_contracts::Result<std::vector<Matched>> match_need(const NeedSearch& search, SearchCache& cache,
                                                      const cr::PlanCatalog& catalog, const cr::ScriptBeat& beat,
                                                      const zo_scene_groups::GroupIndex& groups,
                                                      std::optional<std::int64_t> cue_step_us) {
  // `matched_need` is a position in this trimmed list, not in `beat.visual_needs`.
  // `candidate_list` shows the list made by the same function, so the positions fit what the model
  // reads.
  const std::vector<std::string> needs = searched_needs(beat);
  for (const std::string& need : needs) {
    // The cache is keyed by the trimmed text, so beats that share a need cause one search between
    // them.
    if (cache.contains(need)) continue;
    auto hits = search(need, std::nullopt);
    // A failed search ends the matching of this beat, but needs that were already found stay in
    // the cache for another attempt.
    if (!hits) return std::unexpected(std::move(hits.error()));
    cache.emplace(need, std::move(*hits));
  }

  std::vector<const zo_scene_groups::SceneGroup*> beat_groups;
  for (const cr::BeatGroup& bg : beat.groups)
    if (const auto* g = groups.group(bg.group_id)) beat_groups.push_back(g);
  // Beats with groups have no limit, because all windows of their groups are to be offered.
  const std::optional<std::size_t> limit =
      beat_groups.empty() ? std::optional(match_limit(beat.target_duration_us)) : std::nullopt;

  std::vector<const std::vector<SearchHit>*> lists;
  std::size_t longest = 0;
  for (const std::string& need : needs) {
    // Pointers into the cache are taken only after the loop above has added every need, so no
    // later insertion can disturb them.
    lists.push_back(&cache.find(need)->second);
    longest = std::max(longest, lists.back()->size());
  }

  std::vector<Matched> out;
  std::set<std::pair<std::string, std::string>, std::less<>> taken;
  auto full = [&] { return limit && out.size() >= *limit; };
  // Takes the best hit of each need, then the second of each, and so on, so that no single need
  // fills the limit. Hits a1, a2 for the first need and b1 for the second come out as a1, b1, a2.
  for (std::size_t rank = 0; rank < longest && !full(); ++rank) {
    for (std::size_t i = 0; i < lists.size() && !full(); ++i) {
      if (rank >= lists[i]->size()) continue;
      const SearchHit& h = (*lists[i])[rank];
      const auto found = zo_creative_tools::PlanCatalogExt::window(catalog, h.window.asset_id, h.window.window_id);
      // Hits whose window is not in this catalog are passed over and do not count towards the
      // limit.
      if (!found) continue;
      if (!beat_groups.empty() && !in_groups(beat_groups, found->asset->asset_id)) continue;
      // A window found by several needs is kept once, under the need that reached it first. The
      // test comes after the group filter, so rejected hits are not marked as taken.
      if (!taken.emplace(found->asset->asset_id, found->window->id).second) continue;
      out.push_back(Matched::to_json(groups, cue_step_us, *found->asset, *found->window, std::pair{i, &h}));
    }
  }
  // Adds the group windows that no search found, after the hits and in group order. `taken` also
  // keeps a window shared by two groups, or a group named twice, from being listed again.
  for (const auto* g : beat_groups) {
    for (const zo_scene_groups::GroupWindow& w : g->windows) {
      const auto found = zo_creative_tools::PlanCatalogExt::window(catalog, w.asset_id, w.window_id);
      if (!found || !taken.emplace(found->asset->asset_id, found->window->id).second) continue;
      out.push_back(Matched::to_json(groups, cue_step_us, *found->asset, *found->window, std::nullopt));
    }
  }
  return out;
}

json::Value candidate_list(const cr::CreativeScript& script, const BeatMatches& matches,
                           const std::vector<std::string>& ids) {
  std::vector<CandidateListEntry> out;
  for (const std::string& id : ids) {
    // Each requested id gets an entry, in the order given. An id unknown to the script or without
    // matches has empty lists instead of being left out.
    CandidateListEntry& entry = out.emplace_back();
    entry.beat_id = id;
    if (const cr::ScriptBeat* beat = zo_creative_tools::CreativeScriptExt::beat(script, id))
      entry.searched_needs = searched_needs(*beat);
    if (auto it = matches.find(id); it != matches.end())
      for (const Matched& m : it->second) entry.windows.push_back(m.json);
  }
  return json::value_of(out);
}

std::vector<double> video_window_seconds(const cr::PlanCatalog& catalog) {
  std::vector<double> out;
  for (const cr::CatalogAsset& a : catalog.assets) {
    if (a.kind != MediaKind::video) continue;
    // Each window contributes the run it starts, so windows of the same run overlap in these
    // figures and the values must not be summed up as footage.
    for (const cr::CatalogWindow& w : a.windows) out.push_back(static_cast<double>(run_length_us(a, w)) / kMicros);
  }
  // The ascending order is part of the contract: `overview` and `check_cut_plan_lengths` read the
  // median and the upper quartile by position. `strong_order` gives a total order for doubles,
  // which sorting needs even if a NaN occurs.
  std::ranges::stable_sort(out, [](double x, double y) { return std::strong_order(x, y) < 0; });
  return out;
}

json::Value overview(const cr::PlanCatalog& catalog) {
  const std::vector<double> seconds = video_window_seconds(catalog);
  const std::size_t n = seconds.size();
  std::uint64_t videos = 0, images = 0, windows = 0, landscape = 0, portrait = 0, unknown = 0;
  std::int64_t duration_us = 0;
  for (const cr::CatalogAsset& a : catalog.assets) {
    if (a.kind == MediaKind::video) ++videos;
    if (a.kind == MediaKind::image) ++images;
    windows += a.windows.size();
    // Saturates at the largest value instead of overflowing on extreme durations.
    duration_us = zo_contracts::saturating_add(duration_us, a.duration_us);
    if (!a.orientation)
      ++unknown;
    else if (*a.orientation == cr::AspectChoice::landscape)
      ++landscape;
    else
      ++portrait;
  }
  auto percent_at_least = [&](double s) {
    const auto count = std::ranges::count_if(seconds, [s](double x) { return x >= s; });
    // The divisor is at least 1, so a catalog without video windows gives 0 percent. With 3 of 8
    // windows long enough, 37.5 is rounded to 38.
    return std::round(100.0 * static_cast<double>(count) / static_cast<double>(std::max<std::size_t>(n, 1)));
  };
  MatchOverview out;
  out.assets = catalog.assets.size();
  out.videos = videos;
  out.images = images;
  out.windows = windows;
  if (n > 0) {
    // For an even count this takes the upper of the two middle values, not their average: with 4
    // windows, positions 2 and 3 give the median and the hint.
    out.window_seconds.median = one_decimal(seconds[n / 2]);
    out.window_seconds.shot_max_hint_s = one_decimal(seconds[3 * n / 4]);
  }
  out.window_seconds.percent_at_least_4s = percent_at_least(4);
  out.window_seconds.percent_at_least_6s = percent_at_least(6);
  out.duration_s = std::round(static_cast<double>(duration_us) / kMicros);
  // Filled by position, so the order must follow the fields of `MatchOrientation`.
  out.orientation = {landscape, portrait, unknown};
  return json::value_of(out);
}

}  // namespace zo_creative_agent::second
