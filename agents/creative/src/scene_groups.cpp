/*
 * Turns the scene groups built from a plan catalog into the JSON that a model reads.
 * `list_scene_groups` builds a fresh group index on each call, then either lists the groups of one
 * requested day or summarises the days with their biggest groups. Both paths render a group
 * through `group_json`, so an entry looks the same in either listing. The cue step is optional and
 * only decides whether a step capacity is added.
 */
#include "zo_creative_agent/scene_groups.hpp"
#include "zo_creative_agent/tool_context.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/creative/places.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;
using zo_scene_groups::SceneGroup;

namespace {

// One scene group as "list_scene_groups" lists it; the step capacity only with cue steps.
struct SceneGroupEntry {
  std::string id;
  std::string start;
  std::string end;
  std::int64_t span_minutes = 0;
  std::vector<json::Value> places;
  bool route = false;  // more than one place
  std::uint64_t assets = 0;
  std::uint64_t windows = 0;
  double seconds = 0;  // one decimal
  std::vector<std::string> titles;
  std::optional<std::int64_t> step_capacity;
};
ZO_RECORD(SceneGroupEntry, ZO_F(id), ZO_F(start), ZO_F(end), ZO_F(span_minutes), ZO_F(places), ZO_F(route),
          ZO_F(assets), ZO_F(windows), ZO_F(seconds), ZO_F(titles), ZO_F(step_capacity).skip())
ZO_RECORD_DEFINE(SceneGroupEntry)

// All groups of one day.
struct SceneGroupsOfDay {
  std::string date;
  std::vector<json::Value> groups;
  std::string note;
};
ZO_RECORD(SceneGroupsOfDay, ZO_F(date), ZO_F(groups), ZO_F(note))
ZO_RECORD_DEFINE(SceneGroupsOfDay)

// A day of the whole listing: its group count and its biggest groups.
struct SceneGroupDay {
  std::string date;
  std::uint64_t groups = 0;
  std::vector<json::Value> biggest;
};
ZO_RECORD(SceneGroupDay, ZO_F(date), ZO_F(groups), ZO_F(biggest))
ZO_RECORD_DEFINE(SceneGroupDay)

struct SceneGroupDays {
  std::vector<SceneGroupDay> days;
  std::string note;
};
ZO_RECORD(SceneGroupDays, ZO_F(days), ZO_F(note))
ZO_RECORD_DEFINE(SceneGroupDays)

}  // namespace

json::Value group_json(const SceneGroup& group, std::optional<std::int64_t> cue_step_us) {
  SceneGroupEntry o;
  o.id = group.id;
  o.start = group.start;
  o.end = group.end;
  // The subtraction saturates, so extreme minute values clamp instead of overflowing.
  o.span_minutes = zo_contracts::saturating_sub(group.end_minute, group.start_minute);
  for (const auto& p : group.places) o.places.push_back(zo_contracts::creative::place_value(p));
  o.route = group.places.size() > 1;
  o.assets = group.assets.size();
  o.windows = group.windows.size();
  // Rounded to tenths: 12.34 becomes 123.4, then 123, then 12.3.
  o.seconds = std::round(group.seconds() * 10.0) / 10.0;
  o.titles = group.titles;
  // Without a cue step the field stays empty, and its `.skip()` mark leaves it out of the JSON.
  if (cue_step_us) o.step_capacity = group.step_capacity(*cue_step_us);
  return json::value_of(o);
}

json::Value list_scene_groups(const zo_contracts::creative::PlanCatalog& catalog, const json::Value& arguments,
                              std::optional<std::int64_t> cue_step_us) {
  const auto index = zo_scene_groups::GroupIndex::build(catalog);
  std::string date;
  // Kept optional because the default differs by listing: 1 for a single day, 2 for the whole
  // listing.
  std::optional<std::uint64_t> min_assets;
  if (arguments.is_object()) {
    if (const auto* d = arguments.find("date"); d && d->is_string()) date = std::string(zo_contracts::text::trim_white_space(d->as_string()));
    if (const auto* m = arguments.find("min_assets"); m) {
      // A JSON integer may be held as unsigned or signed, so both kinds are read. A negative
      // number, a fraction or a text is ignored and the default applies.
      if (m->kind() == json::Value::Kind::u64) min_assets = m->as_u64();
      else if (m->kind() == json::Value::Kind::i64 && m->as_i64() >= 0) min_assets = static_cast<std::uint64_t>(m->as_i64());
    }
  }
  // A date that is missing, not a string or only white space falls through to the listing by day.
  // A date that no group has gives an empty `groups` list, not an error.
  if (!date.empty()) {
    const std::uint64_t least = min_assets.value_or(1);
    SceneGroupsOfDay out{date, {}, "按拍摄时间先后列出；一个组里的镜头在脚本和填镜头时要连着排。"};
    for (const auto& g : index.groups)
      if (g.date == date && g.assets.size() >= least) out.groups.push_back(group_json(g, cue_step_us));
    return json::value_of(out);
  }
  const std::uint64_t least = min_assets.value_or(2);
  // Holds pointers into `index.groups`, so `index` must outlive `days` and must not change while
  // they are used.
  std::vector<std::vector<const SceneGroup*>> days;
  for (const auto& g : index.groups) {
    if (g.assets.size() < least) continue;
    // A new day starts whenever the date differs from the previous kept group. This relies on the
    // index keeping the groups of a day next to each other; otherwise one date would appear as
    // several days.
    if (days.empty() || days.back().front()->date != g.date) days.emplace_back();
    days.back().push_back(&g);
  }
  SceneGroupDays out;
  for (auto& day : days) {
    SceneGroupDay& d = out.days.emplace_back();
    d.date = day.front()->date;
    // Counted before the cut to five, so a day with 8 kept groups reports 8 while `biggest` holds
    // 5.
    d.groups = day.size();
    std::vector<const SceneGroup*> biggest = day;
    // Most assets first. Equal counts are ordered by id, which keeps the choice of five the same
    // from call to call.
    std::stable_sort(biggest.begin(), biggest.end(), [](const SceneGroup* a, const SceneGroup* b) {
      if (a->assets.size() != b->assets.size()) return a->assets.size() > b->assets.size();
      return a->id < b->id;
    });
    if (biggest.size() > 5) biggest.resize(5);
    for (const auto* g : biggest) d.biggest.push_back(group_json(*g, cue_step_us));
  }
  out.note = "只列素材不少于 2 个的组，每天最大的 5 组；带 date 看这一天的全部组。组号稳定，可写进脚本。";
  return json::value_of(out);
}

}  // namespace zo_creative_agent
