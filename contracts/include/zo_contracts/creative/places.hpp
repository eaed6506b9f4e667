#pragma once
// The place where an asset was shot: its place cluster of the planning run, with the name and
// area that reverse geocoding found. Held in memory only; models see it as a small object.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zo_contracts/json/value.hpp"

namespace zo_contracts::creative {

// Within one run, records with the same `place` carry the same name and area.
struct AssetPlace {
  std::string place;  // "p1", "p2", … in the order the clustering made the places
  std::optional<std::string> name;
  std::optional<std::string> area;

  friend bool operator==(const AssetPlace&, const AssetPlace&) = default;
};

// {"place", "name", "area"}, an absent name or area as null.
json::Value place_value(const AssetPlace& place);

// Appends `place` unless a place with the same id is already listed (a scene group's places, in
// the order of its assets).
void add_place(std::vector<AssetPlace>& places, const AssetPlace& place);

// A place with the number of assets at it.
struct PlaceCount {
  AssetPlace place;
  std::uint64_t assets = 0;
};

// The places of a day's assets (one entry per asset that has a place), counted: the place with the
// most assets first, ties by place id in text order, at most `limit` of them.
std::vector<PlaceCount> count_places(std::span<const AssetPlace> places_of_assets, std::size_t limit = 6);

// place_value with one more key, "assets".
json::Value place_count_value(const PlaceCount& count);

}  // namespace zo_contracts::creative
