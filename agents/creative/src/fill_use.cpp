/*
 * Works out which footage the fills use, looking only at the recommended candidate of each slot.
 * One function turns that into a JSON report of ranges per asset and of shooting days used or
 * still unused. The other finds submitted beats whose footage is already taken and removes them
 * from the new fills. Both read the kept fills together with the new ones but never change the
 * kept ones.
 */
#include "zo_creative_agent/fill_use.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_creative_tools/fill.hpp"
#include "zo_creative_tools/fill_read.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;
namespace cr = zo_contracts::creative;
namespace rules = zo_creative_tools;

namespace {

std::optional<std::string> day_of(const cr::CatalogAsset& a) {
  if (!a.at) return std::nullopt;
  // Decoded first so that the cut falls between characters, not bytes. A text such as
  // "2024-05-01T09:30" gives "2024-05-01"; a shorter one is used whole.
  std::u32string points = zo_contracts::text::decode(*a.at);
  if (points.size() > 10) points.resize(10);
  return zo_contracts::text::encode(points);
}

}  // namespace

json::Value use_report(const cr::PlanCatalog& catalog, std::span<const cr::BeatFill> kept,
                       std::span<const cr::BeatFill> fills) {
  // The map sorts by asset id, so this list remembers the order of first use, with kept fills
  // before new ones.
  std::vector<std::string> order;
  std::map<std::string, json::Value> ranges;
  for (const auto list : {kept, fills})
    for (const auto& f : list) {
      const auto* c = rules::BeatFillExt::recommended_candidate(f);
      if (c == nullptr) continue;
      auto [it, fresh] = ranges.try_emplace(c->asset_id, json::Value::array());
      if (fresh) order.push_back(c->asset_id);
      json::Value pair = json::Value::array();
      pair.push(json::Value(static_cast<double>(c->source_in_us) / 1'000'000.0));
      pair.push(json::Value(static_cast<double>(c->source_out_us) / 1'000'000.0));
      it->second.push(std::move(pair));
    }
  std::set<std::string> days;
  for (const auto& a : catalog.assets)
    if (auto d = day_of(a)) days.insert(*d);
  std::set<std::string> used_days;
  json::Value assets = json::Value::array();
  for (const auto& id : order) {
    const auto found = std::find_if(catalog.assets.begin(), catalog.assets.end(),
                                    [&](const cr::CatalogAsset& a) { return a.asset_id == id; });
    // An asset that is not in the catalog is still reported with its ranges, but it adds no day.
    if (found != catalog.assets.end())
      if (auto d = day_of(*found); d && days.contains(*d)) used_days.insert(*d);
    json::Value o = json::object_of({{"asset_id", json::Value(id)}});
    // Counted before the array is moved out on the next line.
    const std::size_t uses = ranges[id].as_array().size();
    o.set("ranges_s", std::move(ranges[id]));
    o.set("times_used", json::Value(uses));
    assets.push(std::move(o));
  }
  json::Value used = json::Value::array();
  json::Value unused = json::Value::array();
  for (const auto& d : days) (used_days.contains(d) ? used : unused).push(json::Value(d));
  json::Value out = json::object_of({{"assets", std::move(assets)},
                                     {"days_not_used_yet", std::move(unused)},
                                     {"days_used", std::move(used)}});
  return out;
}

std::vector<std::string> drop_clashing_fills(const cr::CreativeScript& script, const cr::PlanCatalog& catalog,
                                             std::span<const cr::BeatFill> kept, std::vector<cr::BeatFill>& fills,
                                             const std::set<std::string>& submitted) {
  const auto steps = rules::steps_apply(script);
  // A private copy that owns the candidates. The pointers in taken, slots and own lead into it, so
  // it must not grow or change after this point; erasing from fills at the end does not disturb
  // them.
  std::vector<cr::BeatFill> all(kept.begin(), kept.end());
  all.insert(all.end(), fills.begin(), fills.end());
  std::vector<const cr::BeatCandidate*> taken;
  // Beats outside this submission claim their footage first, so in a clash it is the submitted
  // beat that goes.
  for (const auto& f : all)
    if (!submitted.contains(f.beat_id))
      if (const auto* c = rules::BeatFillExt::recommended_candidate(f)) taken.push_back(c);

  std::vector<std::string> clashing;
  // Script order decides between two submitted beats: the earlier one keeps the footage.
  for (const auto& beat : script.beats) {
    if (!submitted.contains(beat.id)) continue;
    std::vector<const cr::BeatFill*> slots;
    for (const auto& f : all)
      if (f.beat_id == beat.id) slots.push_back(&f);
    std::stable_sort(slots.begin(), slots.end(),
                     [](const cr::BeatFill* a, const cr::BeatFill* b) { return a->slot < b->slot; });
    std::vector<const cr::BeatCandidate*> own;
    for (const auto* f : slots)
      if (const auto* c = rules::BeatFillExt::recommended_candidate(*f)) own.push_back(c);
    bool clashes = false;
    for (std::size_t i = 0; i < own.size() && !clashes; ++i) {
      const bool photo = rules::PlanCatalogExt::asset_kind(catalog, own[i]->asset_id) == zo_contracts::MediaKind::image;
      auto hits = [&](const cr::BeatCandidate* other) {
        return rules::overlaps(*own[i], *other, photo, steps.apply, steps.step_us);
      };
      // The second test compares with the beat's own earlier slots, so a beat that uses the same
      // footage twice clashes with itself.
      clashes = std::any_of(taken.begin(), taken.end(), hits) || std::any_of(own.begin(), own.begin() + i, hits);
    }
    // A clashing beat claims nothing. If b2 clashes with b1, and b3 shares footage only with b2,
    // b3 stays.
    if (clashes) clashing.push_back(beat.id);
    else taken.insert(taken.end(), own.begin(), own.end());
  }
  const std::set<std::string> dropped(clashing.begin(), clashing.end());
  std::erase_if(fills, [&](const cr::BeatFill& f) { return dropped.contains(f.beat_id); });
  return clashing;
}

}  // namespace zo_creative_agent
