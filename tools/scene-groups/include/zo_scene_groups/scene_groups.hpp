#pragma once
// Scene groups: the assets of a planning catalog cut into runs of shots taken close together in
// time and place, in shooting order. Answers which group an asset belongs to, where a shot stands
// in the shooting order and how much material a group holds. Pure computation; a finished index
// may be read from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zo_contracts/creative/catalog.hpp"

namespace zo_scene_groups {

// Minutes since 1970-01-01 00:00 of a wall-clock text "YYYY-MM-DD HH:MM…" (proleptic Gregorian;
// seconds and anything after them ignored; month, day, hour and minute not range-checked). None
// when a piece is missing, not a decimal integer, or the result leaves the 64-bit range.
std::optional<std::int64_t> minutes_of(std::string_view text);

// One window of a group.
struct GroupWindow {
  std::string asset_id;
  std::string window_id;
  std::int64_t start_us = 0;
  std::int64_t duration_us = 0;  // end - start, saturated at the 64-bit range

  friend bool operator==(const GroupWindow&, const GroupWindow&) = default;
};

struct SceneGroup {
  std::optional<std::pair<double, double>> center;  // mean (latitude, longitude) of the located members
  std::string id;                                    // unique within its index
  std::string date;                                  // "2024-05-06", or empty without a usable time
  std::string start;                                 // "10:05" of the first member, or empty
  std::string end;                                   // the same of the last member
  std::vector<zo_contracts::creative::AssetPlace> places;  // one per place id, first appearance first
  std::vector<std::string> assets;                   // members in shooting order
  std::vector<GroupWindow> windows;                  // member by member, each in catalog order
  std::vector<std::string> titles;                   // the first three non-blank window titles
  std::int64_t start_minute = 0;                     // capture minute of the first member, 0 without
  std::int64_t end_minute = 0;                       // the same of the last member

  // Σ duration of the windows in seconds; 0 without windows.
  double seconds() const;
  // How many shots of `step_us` the windows supply: Σ max(⌊duration / step + 0.05⌋, 0), a window
  // counting a step it misses by less than 5 %; 0 for a step of 0 or less.
  std::int64_t step_capacity(std::int64_t step_us) const;

  friend bool operator==(const SceneGroup&, const SceneGroup&) = default;
};

namespace detail {
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
}  // namespace detail

// Built once from a catalog and never changed; holds copies, not references into the catalog.
struct GroupIndex {
  std::vector<SceneGroup> groups;                   // in shooting order
  detail::TextMap<std::size_t> by_asset;            // asset id → position in `groups`
  detail::TextMap<std::pair<std::int64_t, std::string>> order;  // asset id → (minute or max, name)

  // Never fails: assets without a usable capture time come after the timed ones and are grouped
  // only by a shared place; groups without a usable time are labelled "xxxx-xxxx".
  static GroupIndex build(const zo_contracts::creative::PlanCatalog& catalog);

  // The first group with this id, or null.
  const SceneGroup* group(std::string_view id) const;
  // The group of an indexed asset, or null.
  const SceneGroup* group_of(std::string_view asset_id) const;
  // (capture minute, file name) of an asset; the largest 64-bit value stands for no minute, and an
  // asset that is not indexed gives it with an empty name. Sorting by this gives shooting order.
  std::pair<std::int64_t, std::string> shot_order(std::string_view asset_id) const;
};

}  // namespace zo_scene_groups
