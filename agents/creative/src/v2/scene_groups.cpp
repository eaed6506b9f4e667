/*
 * Lists the scene groups of a catalog as JSON, at two levels of detail. list_scene_groups rebuilds
 * the group index on each call and reads its filters from the arguments: with a date it returns
 * the groups of that day, without one a summary by day with the largest groups. Both answers
 * describe a group through group_json, so a group looks the same in either.
 */
#include "zo_creative_agent/tool_context.hpp"
#include "zo_creative_agent/v2/scene_groups.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zo_contracts/creative/places.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"

namespace zo_creative_agent::v2 {

namespace json = zo_contracts::json;
using zo_scene_groups::SceneGroup;

namespace {

}  // namespace

// Describes one group by its totals instead of its windows. The step capacity appears only when a
// cue step is known.
json::Value group_json(const SceneGroup& group, std::optional<std::int64_t> cue_step_us) {
  json::Value o = json::Value::object();
  o.set("id", json::Value(group.id));
  o.set("start", json::Value(group.start));
  o.set("end", json::Value(group.end));
  // Saturating, so extreme minute values cannot overflow the subtraction.
  o.set("span_minutes", json::Value(zo_contracts::saturating_sub(group.end_minute, group.start_minute)));
  json::Value places = json::Value::array();
  for (const auto& p : group.places) places.push(zo_contracts::creative::place_value(p));
  o.set("places", std::move(places));
  // A group counts as a route once it has more than one place.
  o.set("route", json::Value(group.places.size() > 1));
  o.set("assets", json::Value(group.assets.size()));
  o.set("windows", json::Value(group.windows.size()));
  o.set("seconds", json::Value(std::round(group.seconds() * 10.0) / 10.0));
  o.set("titles", text_array(group.titles));
  if (cue_step_us) o.set("step_capacity", json::Value(group.step_capacity(*cue_step_us)));
  return o;
}

// Arguments of the wrong type are ignored instead of refused, so a malformed call still gets the
// default summary.
json::Value list_scene_groups(const zo_contracts::creative::PlanCatalog& catalog, const json::Value& arguments,
                              std::optional<std::int64_t> cue_step_us) {
  const auto index = zo_scene_groups::GroupIndex::build(catalog);
  std::string date;
  std::optional<std::uint64_t> min_assets;
  if (arguments.is_object()) {
    // A blank date is trimmed to an empty string and then means that no date was given.
    if (const auto* d = arguments.find("date"); d && d->is_string()) date = std::string(zo_contracts::text::trim_white_space(d->as_string()));
    if (const auto* m = arguments.find("min_assets"); m) {
      // The number may be held as signed or unsigned. Negative numbers and other kinds leave the
      // filter unset, so the default of the chosen answer applies; an explicit 0 is kept.
      if (m->kind() == json::Value::Kind::u64) min_assets = m->as_u64();
      else if (m->kind() == json::Value::Kind::i64 && m->as_i64() >= 0) min_assets = static_cast<std::uint64_t>(m->as_i64());
    }
  }
  json::Value out = json::Value::object();
  if (!date.empty()) {
    // Asking for one day shows even groups with a single asset, while the summary below starts at
    // two.
    const std::uint64_t least = min_assets.value_or(1);
    json::Value groups = json::Value::array();
    for (const auto& g : index.groups)
      if (g.date == date && g.assets.size() >= least) groups.push(group_json(g, cue_step_us));
    out.set("date", json::Value(date));
    out.set("groups", std::move(groups));
    out.set("note", json::Value("按拍摄时间先后列出；一个组里的镜头在脚本和填镜头时要连着排。"));
    return out;
  }
  const std::uint64_t least = min_assets.value_or(2);
  std::vector<std::vector<const SceneGroup*>> days;
  for (const auto& g : index.groups) {
    if (g.assets.size() < least) continue;
    // Compares only with the last day collected, so this relies on the index keeping groups of the
    // same date next to each other. The filter above runs first, so a day whose groups are all too
    // small gets no entry.
    if (days.empty() || days.back().front()->date != g.date) days.emplace_back();
    days.back().push_back(&g);
  }
  json::Value day_list = json::Value::array();
  for (auto& day : days) {
    json::Value d = json::Value::object();
    d.set("date", json::Value(day.front()->date));
    // Counts all groups of the day that passed the filter, so it can be larger than the list of at
    // most five that follows.
    d.set("groups", json::Value(day.size()));
    std::vector<const SceneGroup*> biggest = day;
    std::stable_sort(biggest.begin(), biggest.end(), [](const SceneGroup* a, const SceneGroup* b) {
      if (a->assets.size() != b->assets.size()) return a->assets.size() > b->assets.size();
      // Equal sizes are ordered by id, which makes the choice of the fifth group repeatable.
      return a->id < b->id;
    });
    if (biggest.size() > 5) biggest.resize(5);
    json::Value list = json::Value::array();
    for (const auto* g : biggest) list.push(group_json(*g, cue_step_us));
    d.set("biggest", std::move(list));
    day_list.push(std::move(d));
  }
  out.set("days", std::move(day_list));
  out.set("note", json::Value("只列素材不少于 2 个的组，每天最大的 5 组；带 date 看这一天的全部组。组号稳定，可写进脚本。"));
  return out;
}

}  // namespace zo_creative_agent::v2
