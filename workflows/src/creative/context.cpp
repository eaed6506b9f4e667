/*
 * Prepares what a planning run works from: the prompt for a story kind with project facts as JSON,
 * and callbacks for search, quality and progress. project_context selects the facts by kind, and
 * for travel also by planner version. planning_tools bundles everything into one ToolContext. The
 * callbacks hold the PlanningContext and the progress reporter by reference, so both have to
 * outlive the tools.
 */
#include "zo_workflows/creative/context.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_creative_agent/prompts.hpp"
#include "zo_media/capture_time.hpp"
#include "zo_search/catalog.hpp"
#include "zo_workflows/backend.hpp"

namespace zo_workflows::creative {

namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::creative::PlanCatalog;
using zo_contracts::creative::StoryKind;
using zo_media::CaptureEntry;

namespace {

// Keeps three decimals: 31.23456 becomes 31235 after scaling and rounding, then 31.235.
double round_thousandths(double value) { return std::round(value * 1000.0) / 1000.0; }

struct NoteContext {
  std::string note;
};
ZO_RECORD(NoteContext, ZO_F(note))
ZO_RECORD_DEFINE(NoteContext)

struct GroupSighting {
  std::string asset_id;
  std::string window_id;
  // Compares both ids. event_context relies on it to list a window once per group even when
  // several claims in that window name the group.
  friend bool operator==(const GroupSighting&, const GroupSighting&) = default;
};
ZO_RECORD(GroupSighting, ZO_F(asset_id), ZO_F(window_id))
ZO_RECORD_DEFINE(GroupSighting)

struct PersonGroup {
  std::vector<GroupSighting> appears_in_windows;
  std::string group;
};
ZO_RECORD(PersonGroup, ZO_F(appears_in_windows), ZO_F(group))
ZO_RECORD_DEFINE(PersonGroup)

struct EventContext {
  std::string note;
  std::vector<PersonGroup> person_groups;
};
ZO_RECORD(EventContext, ZO_F(note), ZO_F(person_groups))
ZO_RECORD_DEFINE(EventContext)

// Degrees from the capture entry: null when not finite.
struct CaptureLocation {
  std::optional<double> latitude;
  std::optional<double> longitude;
};
ZO_RECORD(CaptureLocation, ZO_F(latitude), ZO_F(longitude))
ZO_RECORD_DEFINE(CaptureLocation)

struct CapturedAsset {
  std::string asset_id;
  // Null when the asset has no capture entry or the entry has no wall clock; such assets are still
  // listed, after the dated ones.
  std::optional<std::string> captured_at;
  std::optional<CaptureLocation> location;
  std::string name;
};
ZO_RECORD(CapturedAsset, ZO_F(asset_id), ZO_F(captured_at), ZO_F(location), ZO_F(name))
ZO_RECORD_DEFINE(CapturedAsset)

struct TravelContext {
  std::vector<CapturedAsset> assets_by_capture;
  std::string note;
};
ZO_RECORD(TravelContext, ZO_F(assets_by_capture), ZO_F(note))
ZO_RECORD_DEFINE(TravelContext)

// A rough place of a day: tenths of a degree.
struct RoughPlace {
  // Captures of the day that round to this same tenth of a degree, not the day's total.
  std::uint64_t assets = 0;
  double latitude = 0;
  double longitude = 0;
};
ZO_RECORD(RoughPlace, ZO_F(assets), ZO_F(latitude), ZO_F(longitude))
ZO_RECORD_DEFINE(RoughPlace)

struct NamedPlace {
  std::optional<std::string> area;
  std::uint64_t assets = 0;
  std::optional<std::string> name;
  // The place id, which is the key the assets were counted under; name and area come from the
  // asset seen first.
  std::string place;
};
ZO_RECORD(NamedPlace, ZO_F(area), ZO_F(assets), ZO_F(name), ZO_F(place))
ZO_RECORD_DEFINE(NamedPlace)

struct TravelDay {
  std::uint64_t assets = 0;
  std::string date;
  std::vector<NamedPlace> named_places;
  std::vector<RoughPlace> places;
};
ZO_RECORD(TravelDay, ZO_F(assets), ZO_F(date), ZO_F(named_places), ZO_F(places))
ZO_RECORD_DEFINE(TravelDay)

struct TravelByDay {
  std::vector<TravelDay> days;
  std::string note;
};
ZO_RECORD(TravelByDay, ZO_F(days), ZO_F(note))
ZO_RECORD_DEFINE(TravelByDay)

const CaptureEntry* capture_of(const std::map<std::string, CaptureEntry>& captures, const std::string& id) {
  auto it = captures.find(id);
  return it == captures.end() ? nullptr : &it->second;
}

}  // namespace

// Replaces group ids by numbered labels in order of first appearance, so the output has no group
// id. References b, a, b give b the label with 1 and a the label with 2. A catalog without
// references yields the note and an empty list.
json::Value event_context(const PlanCatalog& catalog) {
  EventContext out{std::string(kEventNote), {}};
  // Grows in step with out.person_groups: the position of an id here is the index of its group
  // there.
  std::vector<std::string> ids;  // the groups' ids, in first appearance
  for (const auto& asset : catalog.assets)
    for (const auto& window : asset.windows)
      for (const auto& claim : window.claims)
        for (const auto& ref : claim.person_group_refs) {
          auto it = std::find(ids.begin(), ids.end(), ref.group_id);
          if (it == ids.end()) {
            ids.push_back(ref.group_id);
            out.person_groups.push_back({{}, fmt::format("人物组 {}", ids.size())});
            // push_back may have moved the elements and made the iterator invalid, so it is taken
            // again at the new last one.
            it = ids.end() - 1;
          }
          auto& list = out.person_groups[static_cast<std::size_t>(it - ids.begin())].appears_in_windows;
          GroupSighting seen{asset.asset_id, window.id};
          // A linear search keeps the windows in catalog order while dropping repeats.
          if (std::find(list.begin(), list.end(), seen) == list.end()) list.push_back(std::move(seen));
        }
  return json::value_of(out);
}

// Lists the project's assets that are also in the catalog, one row each, ordered by capture time.
// Names come from the project and times and places from the captures.
json::Value travel_context(const zo_contracts::Project& project, const PlanCatalog& catalog,
                           const std::map<std::string, CaptureEntry>& captures) {
  struct Row {
    // Serves the sort only; the output carries the text form in captured_at.
    std::optional<std::int64_t> at;
    CapturedAsset asset;
  };
  std::vector<Row> rows;
  for (const auto& asset : project.assets) {
    const bool listed = std::any_of(catalog.assets.begin(), catalog.assets.end(),
                                    [&](const auto& c) { return c.asset_id == asset.id; });
    if (!listed) continue;
    const CaptureEntry* capture = capture_of(captures, asset.id);
    // at is null both without a capture entry and with an entry that has no wall clock, so the two
    // cases sort alike.
    Row row{capture ? capture->wall_clock : std::nullopt, {asset.id, std::nullopt, std::nullopt, asset.name}};
    if (row.at) row.asset.captured_at = backend::wall_clock_text(*row.at);
    if (capture && capture->location)
      row.asset.location =
          CaptureLocation{round_thousandths(capture->location->first), round_thousandths(capture->location->second)};
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    // The flag comes first in the pair and false sorts before true, so dated rows lead. A undated,
    // B at 200 and C at 100 come out as C, B, A. Undated rows compare equal, and the stable sort
    // leaves them in project order.
    return std::pair(!a.at.has_value(), a.at.value_or(0)) < std::pair(!b.at.has_value(), b.at.value_or(0));
  });
  TravelContext out{{}, std::string(kTravelNote)};
  for (auto& row : rows) out.assets_by_capture.push_back(std::move(row.asset));
  return json::value_of(out);
}

// Works in two passes over the same map of days. The first counts catalog assets by named place,
// the second counts captures and their rough positions, including captures whose asset is not in
// the catalog. Entries without a wall clock belong to no day and are left out of both.
json::Value travel_context_by_day(const PlanCatalog& catalog, const std::map<std::string, CaptureEntry>& captures) {
  struct Named {
    std::optional<std::string> name, area;
    std::uint64_t assets = 0;
  };
  struct Day {
    std::uint64_t assets = 0;
    // Keyed by latitude, then longitude, as whole tenths.
    std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t> rough;  // tenths of a degree → count
    std::map<std::string, Named> named;                                     // place id → count
  };
  std::map<std::string, Day> days;  // by date text, ascending
  auto day_of = [](std::int64_t seconds) { return zo_media::wall_clock_parts(seconds).first; };

  if (!catalog.assets.empty() && !captures.empty())
    for (const auto& asset : catalog.assets) {
      const CaptureEntry* capture = capture_of(captures, asset.asset_id);
      if (!capture || !capture->wall_clock || !asset.place) continue;
      auto& named = days[day_of(*capture->wall_clock)].named;
      // The first asset of a place on a day supplies its name and area; later ones with the same
      // place id only raise the count.
      auto [it, fresh] = named.try_emplace(asset.place->place);
      if (fresh) {
        it->second.name = asset.place->name;
        it->second.area = asset.place->area;
      }
      it->second.assets += 1;
    }
  for (const auto& [id, capture] : captures) {
    if (!capture.wall_clock) continue;
    Day& day = days[day_of(*capture.wall_clock)];
    day.assets += 1;
    // Whole numbers make neighbouring captures share a key, where raw doubles would rarely be
    // equal. 30.27 and 120.18 become 303 and 1202, and are given back below as 30.3 and 120.2. A
    // capture without a location still counts for its day.
    if (capture.location)
      day.rough[{zo_contracts::saturating_round<std::int64_t>(capture.location->first * 10.0),
                 zo_contracts::saturating_round<std::int64_t>(capture.location->second * 10.0)}] += 1;
  }

  TravelByDay out{{}, std::string(kTravelByDayNote)};
  for (auto& [date, day] : days) {
    std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::uint64_t>> rough(day.rough.begin(),
                                                                                        day.rough.end());
    // The map already orders by latitude, then longitude: a stable sort by count keeps that for ties.
    std::stable_sort(rough.begin(), rough.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // The reference into out.days stays valid for this pass of the loop, as the next append comes
    // only with the next day.
    TravelDay& entry = out.days.emplace_back(TravelDay{day.assets, date, {}, {}});
    // Keeps the three most frequent positions. Counts 2, 5, 2, 1 give 5, 2, 2; the last is dropped
    // here but remains part of the day's total.
    for (std::size_t i = 0; i < rough.size() && i < 3; ++i)
      entry.places.push_back({rough[i].second, static_cast<double>(rough[i].first.first) / 10.0,
                              static_cast<double>(rough[i].first.second) / 10.0});
    std::vector<std::pair<std::string, Named>> named(day.named.begin(), day.named.end());
    // Ties stay in order of place id, as the map delivered them; the six most frequent are kept.
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.second.assets > b.second.assets; });
    for (std::size_t i = 0; i < named.size() && i < 6; ++i)
      entry.named_places.push_back(
          {named[i].second.area, named[i].second.assets, named[i].second.name, named[i].first});
  }
  return json::value_of(out);
}

// The prompt comes from the skill when the run has one, otherwise from the context's root. A
// prompt that cannot be loaded ends the call before the project facts are built.
Result<zo_creative_agent::StoryGuide> project_context(const PlanningContext& context, StoryKind kind) {
  const auto prompt = ZO_TRY(context.skill ? zo_creative_agent::load_skill_kind_prompt(*context.skill, kind)
                                           : zo_creative_agent::load_kind_prompt(context.root, kind));
  zo_creative_agent::StoryGuide guide;
  guide.kind = kind;
  guide.guide = prompt.text;
  guide.version = prompt.version;
  switch (kind) {
    case StoryKind::daily:
      guide.project_context = json::value_of(NoteContext{std::string(kDailyNote)});
      break;
    case StoryKind::event:
      guide.project_context = event_context(context.catalog);
      break;
    case StoryKind::travel:
      // Version v2 gets the summary by day, with at most three rough and six named places each;
      // other planner versions get one entry per asset, which grows with the project.
      guide.project_context = context.planner == zo_contracts::creative::PlannerVersion::v2
                                  ? travel_context_by_day(context.catalog, context.captures)
                                  : travel_context(context.project, context.catalog, context.captures);
      break;
  }
  return guide;
}

// The closure shares ownership of the backend, so that lives as long as the callback does, but it
// only borrows the context.
zo_creative_agent::SearchFn search_callback(const PlanningContext& context,
                                            std::shared_ptr<zo_search::SearchBackend> search) {
  return [&context, search = std::move(search)](std::string_view query,
                                                std::optional<zo_contracts::MediaKind> kind)
             -> zo_contracts::Result<zo_search::SearchResult> {
    // A run without a search backend still plans from the catalog; a search is refused, not a crash.
    if (!search) return std::unexpected(zo_contracts::ToolError("search_unavailable", "素材搜索不可用"));
    return search->search(context.root, context.project, context.files, query, kind);
  };
}

// An id the project does not have and an asset that is not a video both give an empty list, so the
// caller cannot tell them from a video without issues.
zo_creative_agent::QualityFn quality_callback(const PlanningContext& context) {
  return [&context](std::string_view asset_id, const zo_contracts::analysis::TimeRange& range) {
    for (const auto& asset : context.project.assets)
      if (asset.id == asset_id) {
        // Leaves the loop for the empty result below; the id has been found, so looking further is
        // pointless.
        if (asset.info.kind != zo_contracts::MediaKind::video) break;
        return zo_search::catalog::quality_issues(asset, context.files, context.project.id, range);
      }
    return std::vector<zo_contracts::analysis::QualityIssue>{};
  };
}

zo_creative_agent::ToolContext planning_tools(const PlanningContext& context,
                                              const zo_contracts::overview::TripOverview& overview,
                                              std::span<const zo_creative_agent::StyleDef> styles,
                                              std::shared_ptr<zo_search::SearchBackend> search,
                                              models::ProgressReporter& progress) {
  // guide_source calls project_context only when a guide is asked for, so its prompt is loaded at
  // that moment and a loading error reaches whoever asked.
  return zo_creative_agent::ToolContext{
      .catalog = context.catalog,
      .overview = overview,
      .search = search_callback(context, std::move(search)),
      .quality_issues = quality_callback(context),
      .guide_source = [&context](StoryKind kind) { return project_context(context, kind); },
      .styles = styles,
      .progress = [&progress](std::string_view label) { progress.doing(label); },
  };
}

}  // namespace zo_workflows::creative
