#include "zo_contracts/creative/places.hpp"

#include <algorithm>

#include "zo_contracts/json/object_of.hpp"

namespace zo_contracts::creative {
namespace {
json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }
}  // namespace

json::Value place_value(const AssetPlace& place) {
  json::Value v = zo_contracts::json::object_of({{"place", place.place},
                                                 {"name", text_or_null(place.name)},
                                                 {"area", text_or_null(place.area)}});
  return v;
}

void add_place(std::vector<AssetPlace>& places, const AssetPlace& place) {
  if (std::none_of(places.begin(), places.end(), [&](const AssetPlace& p) { return p.place == place.place; }))
    places.push_back(place);
}

std::vector<PlaceCount> count_places(std::span<const AssetPlace> places_of_assets, std::size_t limit) {
  std::vector<PlaceCount> counts;
  for (const auto& p : places_of_assets) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const PlaceCount& c) { return c.place.place == p.place; });
    if (it == counts.end()) counts.push_back({p, 1});
    else ++it->assets;
  }
  std::stable_sort(counts.begin(), counts.end(), [](const PlaceCount& a, const PlaceCount& b) {
    return a.assets != b.assets ? a.assets > b.assets : a.place.place < b.place.place;
  });
  if (counts.size() > limit) counts.resize(limit);
  return counts;
}

json::Value place_count_value(const PlaceCount& count) {
  json::Value v = place_value(count.place);
  v.set("assets", json::Value(count.assets));
  return v;
}

}  // namespace zo_contracts::creative
