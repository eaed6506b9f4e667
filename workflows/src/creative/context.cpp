#include "zo_workflows/creative/context.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "fmt/format.h"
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

double round_thousandths(double value) { return std::round(value * 1000.0) / 1000.0; }

json::Value with_note(std::string_view note) {
  json::Value v = json::Value::object();
  v.set("note", note);
  return v;
}

const CaptureEntry* capture_of(const std::map<std::string, CaptureEntry>& captures, const std::string& id) {
  auto it = captures.find(id);
  return it == captures.end() ? nullptr : &it->second;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

json::Value event_context(const PlanCatalog& catalog) {
  std::vector<std::pair<std::string, json::Value>> groups;  // group id → windows, in first appearance
  for (const auto& asset : catalog.assets)
    for (const auto& window : asset.windows)
      for (const auto& claim : window.claims)
        for (const auto& ref : claim.person_group_refs) {
          auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == ref.group_id; });
          if (it == groups.end()) it = groups.insert(groups.end(), {ref.group_id, json::Value::array()});
          json::Value seen = json::Value::object();
          seen.set("asset_id", asset.asset_id);
          seen.set("window_id", window.id);
          auto& list = it->second.as_array();
          if (std::find(list.begin(), list.end(), seen) == list.end()) list.push_back(std::move(seen));
        }
  json::Value out = with_note(kEventNote);
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    json::Value group = json::Value::object();
    group.set("group", fmt::format("人物组 {}", i + 1));
    group.set("appears_in_windows", std::move(groups[i].second));
    list.push(std::move(group));
  }
  out.set("person_groups", std::move(list));
  return out;
}

json::Value travel_context(const zo_contracts::Project& project, const PlanCatalog& catalog,
                           const std::map<std::string, CaptureEntry>& captures) {
  struct Row {
    std::optional<std::int64_t> at;
    json::Value value;
  };
  std::vector<Row> rows;
  for (const auto& asset : project.assets) {
    const bool listed = std::any_of(catalog.assets.begin(), catalog.assets.end(),
                                    [&](const auto& c) { return c.asset_id == asset.id; });
    if (!listed) continue;
    const CaptureEntry* capture = capture_of(captures, asset.id);
    Row row{capture ? capture->wall_clock : std::nullopt, json::Value::object()};
    row.value.set("asset_id", asset.id);
    row.value.set("name", asset.name);
    row.value.set("captured_at", row.at ? json::Value(backend::wall_clock_text(*row.at)) : json::Value());
    json::Value location;
    if (capture && capture->location) {
      location = json::Value::object();
      location.set("latitude", round_thousandths(capture->location->first));
      location.set("longitude", round_thousandths(capture->location->second));
    }
    row.value.set("location", std::move(location));
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::pair(!a.at.has_value(), a.at.value_or(0)) < std::pair(!b.at.has_value(), b.at.value_or(0));
  });
  json::Value list = json::Value::array();
  for (auto& row : rows) list.push(std::move(row.value));
  json::Value out = with_note(kTravelNote);
  out.set("assets_by_capture", std::move(list));
  return out;
}

json::Value travel_context_by_day(const PlanCatalog& catalog, const std::map<std::string, CaptureEntry>& captures) {
  struct Named {
    std::optional<std::string> name, area;
    std::uint64_t assets = 0;
  };
  struct Day {
    std::uint64_t assets = 0;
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
    if (capture.location)
      day.rough[{zo_contracts::saturating_round<std::int64_t>(capture.location->first * 10.0),
                 zo_contracts::saturating_round<std::int64_t>(capture.location->second * 10.0)}] += 1;
  }

  json::Value list = json::Value::array();
  for (auto& [date, day] : days) {
    std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::uint64_t>> rough(day.rough.begin(),
                                                                                        day.rough.end());
    // The map already orders by latitude, then longitude: a stable sort by count keeps that for ties.
    std::stable_sort(rough.begin(), rough.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    json::Value places = json::Value::array();
    for (std::size_t i = 0; i < rough.size() && i < 3; ++i) {
      json::Value p = json::Value::object();
      p.set("latitude", static_cast<double>(rough[i].first.first) / 10.0);
      p.set("longitude", static_cast<double>(rough[i].first.second) / 10.0);
      p.set("assets", rough[i].second);
      places.push(std::move(p));
    }
    std::vector<std::pair<std::string, Named>> named(day.named.begin(), day.named.end());
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.second.assets > b.second.assets; });
    json::Value named_places = json::Value::array();
    for (std::size_t i = 0; i < named.size() && i < 6; ++i) {
      json::Value p = json::Value::object();
      p.set("place", named[i].first);
      p.set("name", optional_text(named[i].second.name));
      p.set("area", optional_text(named[i].second.area));
      p.set("assets", named[i].second.assets);
      named_places.push(std::move(p));
    }
    json::Value entry = json::Value::object();
    entry.set("date", date);
    entry.set("assets", day.assets);
    entry.set("places", std::move(places));
    entry.set("named_places", std::move(named_places));
    list.push(std::move(entry));
  }
  json::Value out = with_note(kTravelByDayNote);
  out.set("days", std::move(list));
  return out;
}

Result<zo_creative_agent::StoryGuide> project_context(const PlanningContext& context, StoryKind kind) {
  const auto prompt = ZO_TRY(context.skill ? zo_creative_agent::load_skill_kind_prompt(*context.skill, kind)
                                           : zo_creative_agent::load_kind_prompt(context.root, kind));
  zo_creative_agent::StoryGuide guide;
  guide.kind = kind;
  guide.guide = prompt.text;
  guide.version = prompt.version;
  switch (kind) {
    case StoryKind::daily:
      guide.project_context = with_note(kDailyNote);
      break;
    case StoryKind::event:
      guide.project_context = event_context(context.catalog);
      break;
    case StoryKind::travel:
      guide.project_context = context.planner == zo_contracts::creative::PlannerVersion::v2
                                  ? travel_context_by_day(context.catalog, context.captures)
                                  : travel_context(context.project, context.catalog, context.captures);
      break;
  }
  return guide;
}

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

zo_creative_agent::QualityFn quality_callback(const PlanningContext& context) {
  return [&context](std::string_view asset_id, const zo_contracts::analysis::TimeRange& range) {
    for (const auto& asset : context.project.assets)
      if (asset.id == asset_id) {
        if (asset.info.kind != zo_contracts::MediaKind::video) break;
        return zo_search::catalog::quality_issues(asset, context.files, range);
      }
    return std::vector<zo_contracts::analysis::QualityIssue>{};
  };
}

zo_creative_agent::ToolContext planning_tools(const PlanningContext& context,
                                              const zo_contracts::overview::TripOverview& overview,
                                              std::span<const zo_creative_agent::StyleDef> styles,
                                              std::shared_ptr<zo_search::SearchBackend> search,
                                              models::ProgressReporter& progress) {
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
