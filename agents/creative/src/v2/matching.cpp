/*
 * Finds catalog windows for the visual needs of a script beat and describes them, and the catalog
 * as a whole, as JSON. match_need runs each need through the search, keeps the hits in a cache
 * owned by the caller, and merges the ranked lists into Matched entries built by Matched::to_json.
 * candidate_list then prints stored matches beside the needs that were searched. Both take their
 * needs from searched_needs, which is what lets a matched_need number point at the right text.
 * Separately, overview condenses the sorted lengths from video_window_seconds into a few figures.
 */
#include "zo_creative_agent/v2/matching.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <set>
#include <utility>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"
#include "zo_contracts/visual/vocabulary.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_creative_tools/script_ext.hpp"

namespace zo_creative_agent::v2 {

namespace json = zo_contracts::json;
namespace cr = zo_contracts::creative;
using zo_contracts::MediaKind;
using zo_creative_tools::CatalogAssetExt::extended_end_us;
using zo_search::index::SearchHit;

namespace {

// Counts needs that still hold text after trimming, so blank entries do not use up a place.
constexpr std::size_t kMaxSearchedNeeds = 4;
// The two bounds apply to beats without a resolved scene group; match_need sets no limit for the
// others.
constexpr std::int64_t kMinMatches = 12;
constexpr std::int64_t kMaxMatches = 40;
constexpr double kMicros = 1'000'000.0;

// Halves away from zero, to one decimal.
double one_decimal(double x) { return std::round(x * 10) / 10; }

// Writes an enum value by its vocabulary name instead of its number.
template <class E>
json::Value name_json(E value) {
  return json::Value(zo_contracts::visual::name_of(value));
}

// From the window's start to the end of the run of windows it starts, in µs.
std::int64_t run_length_us(const cr::CatalogAsset& asset, const cr::CatalogWindow& window) {
  return zo_contracts::saturating_sub(extended_end_us(asset, window.id), window.range.start_us);
}

// How many whole cue steps a run holds, a step missed by less than 5 % counting; 0 for a step
// that is not positive.
std::int64_t steps_in(std::int64_t length_us, std::int64_t step_us) {
  // Guards the division below. The added 0.05 gives the tolerance: with a step of 1,000,000, a
  // length of 1,960,000 gives 2.01 and so 2 steps, while 1,940,000 gives 1.99 and so 1. The outer
  // max turns a negative length into 0 steps.
  if (step_us <= 0) return 0;
  return std::max<std::int64_t>(
      zo_contracts::saturating_cast<std::int64_t>(
          std::floor(static_cast<double>(length_us) / static_cast<double>(step_us) + 0.05)),
      0);
}

// At most kMaxMatches; ceil(target in seconds), at least kMinMatches.
std::size_t match_limit(std::int64_t target_duration_us) {
  // A negative target counts as zero and so ends at the minimum of 12.
  const std::int64_t t = std::max<std::int64_t>(target_duration_us, 0);
  // Integer ceiling, free of floating point: 12,500,000 µs gives 12 + 1 = 13 matches. A target of
  // 5 s is raised to 12 and one of 60 s is cut to 40.
  const std::int64_t seconds = t / 1'000'000 + (t % 1'000'000 != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::clamp(seconds, kMinMatches, kMaxMatches));
}

// True when at least one of the groups lists the asset. The test is on whole assets, so a hit
// passes even if its own window is not among the group's windows.
bool in_groups(const std::vector<const zo_scene_groups::SceneGroup*>& groups, std::string_view asset_id) {
  for (const auto* g : groups)
    if (std::ranges::find(g->assets, asset_id) != g->assets.end()) return true;
  return false;
}

}  // namespace

// Describes one window for the model. Members without a known value are mostly left out instead of
// written as null. The hit pairs the position of the need in searched_needs with the search
// result; it is empty for windows that were added only because their group was chosen.
Matched Matched::to_json(const zo_scene_groups::GroupIndex& groups, std::optional<std::int64_t> cue_step_us,
                         const cr::CatalogAsset& asset, const cr::CatalogWindow& window,
                         std::optional<std::pair<std::size_t, const SearchHit*>> hit) {
  json::Value o = json::Value::object();
  o.set("asset_id", asset.asset_id);
  o.set("window_id", window.id);
  o.set("name", asset.name);
  // A range that cannot be converted becomes null, so one bad window does not fail the whole list.
  o.set("range", json::to_value(window.range).value_or(json::Value()));
  o.set("title", window.title);
  if (hit) {
    o.set("matched_need", json::Value(static_cast<std::uint64_t>(hit->first)));
    if (hit->second && hit->second->matched_claim_index) {
      const std::uint64_t i = *hit->second->matched_claim_index;
      // The claim texts and their times sit in parallel lists that may differ in length, so each
      // list is checked against the index on its own. An observation can therefore appear without
      // a time.
      if (i < window.claims.size()) o.set("matched_observation", window.claims[i].text);
      if (i < window.claim_at_us.size() && window.claim_at_us[i]) {
        const std::int64_t at = *window.claim_at_us[i];
        const std::optional<std::int64_t> until =
            i < window.claim_until_us.size() ? window.claim_until_us[i] : std::nullopt;
        o.set("matched_at_us", json::Value(at));
        // A claim with a start but no end is written as a single moment, with both times equal.
        o.set("matched_until_us", json::Value(until.value_or(at)));
      }
    }
  }
  if (!window.cuts_us.empty()) {
    json::Value cuts = json::Value::array();
    for (std::int64_t c : window.cuts_us) cuts.push(json::Value(c));
    o.set("cuts_us", std::move(cuts));
  }
  // Length and step count are for video only. The length is that of the whole run starting at this
  // window, so it can exceed the window's own range.
  if (asset.kind == MediaKind::video) {
    const std::int64_t length_us = run_length_us(asset, window);
    o.set("length_s", json::Value(one_decimal(static_cast<double>(length_us) / kMicros)));
    if (cue_step_us) o.set("max_steps", json::Value(steps_in(length_us, *cue_step_us)));
  }
  if (asset.orientation) o.set("orientation", name_json(*asset.orientation));
  if (asset.fps) o.set("fps", json::Value(*asset.fps));
  if (window.scene.shot_size != zo_contracts::visual::ShotSize::unknown)
    o.set("shot_size", name_json(window.scene.shot_size));
  if (asset.at) o.set("at", *asset.at);
  if (asset.place) {
    o.set("place", asset.place->place);
    // The place's own name wins over the area name; with neither, place_name is left out.
    if (asset.place->name)
      o.set("place_name", *asset.place->name);
    else if (asset.place->area)
      o.set("place_name", *asset.place->area);
  }
  if (const auto* g = groups.group_of(asset.asset_id)) {
    o.set("group", g->id);
    // Position counts from 0 in the group's window order. A window whose asset belongs to the
    // group but which is not listed there gets the group id without a position.
    const auto pos = std::ranges::find_if(g->windows, [&](const zo_scene_groups::GroupWindow& w) {
      return w.asset_id == asset.asset_id && w.window_id == window.id;
    });
    if (pos != g->windows.end())
      o.set("group_pos", json::Value(static_cast<std::uint64_t>(pos - g->windows.begin())));
  }
  if (asset.presence != zo_contracts::visual::PeoplePresence::unknown) o.set("people", name_json(asset.presence));
  return Matched{asset.asset_id, window.id, std::move(o)};
}

// The first four needs that are not blank, trimmed and in script order. Repeated needs are kept,
// because the positions in this list are what matched_need refers to.
std::vector<std::string> searched_needs(const cr::ScriptBeat& beat) {
  std::vector<std::string> out;
  for (const std::string& need : beat.visual_needs) {
    if (out.size() == kMaxSearchedNeeds) break;
    const std::string_view t = zo_contracts::text::trim_white_space(need);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Collects the windows offered for one beat. Hits come first, merged by rank; if the beat names
// known groups, only hits from their assets are kept and the remaining windows of those groups
// follow. Without such groups the list stops at match_limit.
zo_contracts::Result<std::vector<Matched>> match_need(const NeedSearch& search, SearchCache& cache,
                                                      const cr::PlanCatalog& catalog, const cr::ScriptBeat& beat,
                                                      const zo_scene_groups::GroupIndex& groups,
                                                      std::optional<std::int64_t> cue_step_us) {
  const std::vector<std::string> needs = searched_needs(beat);
  for (const std::string& need : needs) {
    // Skips needs already searched, whether for an earlier beat or earlier in this list.
    if (cache.contains(need)) continue;
    auto hits = search(need, std::nullopt);
    // One failed search fails the whole beat, but needs searched before it stay in the cache, so a
    // second try does not repeat them.
    if (!hits) return std::unexpected(std::move(hits.error()));
    cache.emplace(need, std::move(*hits));
  }

  std::vector<const zo_scene_groups::SceneGroup*> beat_groups;
  // Unknown group ids are dropped. If none of them resolves, the beat is handled like one without
  // groups, including the limit.
  for (const cr::BeatGroup& bg : beat.groups)
    if (const auto* g = groups.group(bg.group_id)) beat_groups.push_back(g);
  const std::optional<std::size_t> limit =
      beat_groups.empty() ? std::optional(match_limit(beat.target_duration_us)) : std::nullopt;

  std::vector<const std::vector<SearchHit>*> lists;
  std::size_t longest = 0;
  for (const std::string& need : needs) {
    // The loop above has put every need in the cache, so the lookup cannot miss. The pointers rely
    // on the cache not being changed for the rest of this function.
    lists.push_back(&cache.find(need)->second);
    longest = std::max(longest, lists.back()->size());
  }

  std::vector<Matched> out;
  std::set<std::pair<std::string, std::string>, std::less<>> taken;
  auto full = [&] { return limit && out.size() >= *limit; };
  // Takes the best hit of each need, then the second best of each, so that one need with a long
  // list cannot crowd out the others. With lists A, B and A, C the result is A, B, C, and A is
  // credited to the first need.
  for (std::size_t rank = 0; rank < longest && !full(); ++rank) {
    for (std::size_t i = 0; i < lists.size() && !full(); ++i) {
      if (rank >= lists[i]->size()) continue;
      const SearchHit& h = (*lists[i])[rank];
      const auto found = zo_creative_tools::PlanCatalogExt::window(catalog, h.window.asset_id, h.window.window_id);
      // A hit may name a window that the catalog does not hold; it is skipped without using up the
      // limit.
      if (!found) continue;
      if (!beat_groups.empty() && !in_groups(beat_groups, found->asset->asset_id)) continue;
      // Marks the window as taken only after the group filter has passed. Hits refused here do not
      // count towards the limit either.
      if (!taken.emplace(found->asset->asset_id, found->window->id).second) continue;
      out.push_back(Matched::to_json(groups, cue_step_us, *found->asset, *found->window, std::pair{i, &h}));
    }
  }
  // Adds what the search did not find, in group order. The shared set keeps out windows already
  // listed, also when two groups overlap.
  for (const auto* g : beat_groups) {
    for (const zo_scene_groups::GroupWindow& w : g->windows) {
      const auto found = zo_creative_tools::PlanCatalogExt::window(catalog, w.asset_id, w.window_id);
      if (!found || !taken.emplace(found->asset->asset_id, found->window->id).second) continue;
      out.push_back(Matched::to_json(groups, cue_step_us, *found->asset, *found->window, std::nullopt));
    }
  }
  return out;
}

// One entry for each id, in the order given. An id without a beat gets no needs and one without
// matches gets no windows, but both still appear.
json::Value candidate_list(const cr::CreativeScript& script, const BeatMatches& matches,
                           const std::vector<std::string>& ids) {
  json::Value out = json::Value::array();
  for (const std::string& id : ids) {
    json::Value needs = json::Value::array();
    if (const cr::ScriptBeat* beat = zo_creative_tools::CreativeScriptExt::beat(script, id))
      for (std::string& need : searched_needs(*beat)) needs.push(json::Value(std::move(need)));
    json::Value windows = json::Value::array();
    if (auto it = matches.find(id); it != matches.end())
      for (const Matched& m : it->second) windows.push(m.json);
    json::Value entry = json::Value::object();
    entry.set("beat_id", id);
    entry.set("searched_needs", std::move(needs));
    entry.set("windows", std::move(windows));
    out.push(std::move(entry));
  }
  return out;
}

// Run lengths in seconds, ascending, one for each video window. Windows of the same run each count
// with their own remaining length.
std::vector<double> video_window_seconds(const cr::PlanCatalog& catalog) {
  std::vector<double> out;
  for (const cr::CatalogAsset& a : catalog.assets) {
    if (a.kind != MediaKind::video) continue;
    for (const cr::CatalogWindow& w : a.windows) out.push_back(static_cast<double>(run_length_us(a, w)) / kMicros);
  }
  // A plain less-than is not a valid ordering once a NaN is present; strong_order is a total order
  // over doubles.
  std::ranges::stable_sort(out, [](double x, double y) { return std::strong_order(x, y) < 0; });
  return out;
}

// Sums up the catalog for the model: counts, total duration, orientations and how long the video
// windows run.
json::Value overview(const cr::PlanCatalog& catalog) {
  const std::vector<double> seconds = video_window_seconds(catalog);
  const std::size_t n = seconds.size();
  std::uint64_t videos = 0, images = 0, windows = 0, landscape = 0, portrait = 0, unknown = 0;
  std::int64_t duration_us = 0;
  for (const cr::CatalogAsset& a : catalog.assets) {
    if (a.kind == MediaKind::video) ++videos;
    if (a.kind == MediaKind::image) ++images;
    windows += a.windows.size();
    duration_us = zo_contracts::saturating_add(duration_us, a.duration_us);
    // Set values other than landscape are counted as portrait.
    if (!a.orientation)
      ++unknown;
    else if (*a.orientation == cr::AspectChoice::landscape)
      ++landscape;
    else
      ++portrait;
  }
  auto percent_at_least = [&](double s) {
    const auto count = std::ranges::count_if(seconds, [s](double x) { return x >= s; });
    // The divisor is at least 1, so a catalog without video windows reports 0 percent. As an
    // example, 3 of 8 windows give 37.5, rounded to 38.
    return json::Value(std::round(100.0 * static_cast<double>(count) / static_cast<double>(std::max<std::size_t>(n, 1))));
  };
  json::Value window_seconds = json::Value::object();
  // With an even count this is the upper of the two middle values, for example index 2 of 4.
  window_seconds.set("median", n == 0 ? json::Value() : json::Value(one_decimal(seconds[n / 2])));
  // The upper quartile by index: 8 windows give index 6 and 4 give index 3, the longest. The index
  // stays below n whenever n is at least 1. Both figures need the ascending order.
  window_seconds.set("shot_max_hint_s", n == 0 ? json::Value() : json::Value(one_decimal(seconds[3 * n / 4])));
  window_seconds.set("percent_at_least_4s", percent_at_least(4));
  window_seconds.set("percent_at_least_6s", percent_at_least(6));

  json::Value orientation = json::Value::object();
  orientation.set("landscape", json::Value(landscape));
  orientation.set("portrait", json::Value(portrait));
  orientation.set("square_or_unknown", json::Value(unknown));

  json::Value out = json::Value::object();
  out.set("assets", json::Value(static_cast<std::uint64_t>(catalog.assets.size())));
  out.set("videos", json::Value(videos));
  out.set("images", json::Value(images));
  out.set("windows", json::Value(windows));
  out.set("window_seconds", std::move(window_seconds));
  out.set("duration_s", json::Value(std::round(static_cast<double>(duration_us) / kMicros)));
  out.set("orientation", std::move(orientation));
  return out;
}

}  // namespace zo_creative_agent::v2
