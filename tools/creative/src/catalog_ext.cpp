/*
 * Finds assets and windows in a plan catalog and works out how far footage runs on past a window's
 * end. Ids can be matched loosely, for input that is shortened or differs in case, or exactly, for
 * everything that reads the catalog afterwards. complete_ids links the two by replacing loose ids
 * with the catalog's own. Results are pointers into the catalog, so they hold only while it lives
 * unchanged.
 */
#include "zo_creative_tools/catalog_ext.hpp"

#include <algorithm>
#include <cstdlib>
#include <ranges>

#include "zo_contracts/text.hpp"

namespace zo_creative_tools {

using zo_contracts::MediaKind;
using zo_contracts::creative::CatalogAsset;
using zo_contracts::creative::CatalogWindow;
using zo_contracts::creative::PlanCatalog;

namespace {

// The entry of `entries` a requested id means; `id_of` gives an entry's id. Exact, then a unique
// prefix, then (only when nothing begins with the query) a unique substring.
template <class T, class IdOf>
const T* resolve(const std::vector<T>& entries, std::string_view requested, IdOf id_of) {
  const std::string query = zo_contracts::text::lower(zo_contracts::text::trim_white_space(requested));
  // Without this, blank text would be a prefix of each id and pick the entry of a one-entry
  // catalog.
  if (query.empty()) return nullptr;
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(zo_contracts::text::lower(id_of(e)));
  // Goes first so that "a1" finds "a1" although "a10" begins with it too.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == query) return &entries[i];
  const T* found = nullptr;
  std::size_t prefixed = 0;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i].starts_with(query)) {
      ++prefixed;
      found = &entries[i];
    }
  if (prefixed == 1) return found;
  // Several prefix matches are ambiguous, and a substring search could only find those same
  // entries again.
  if (prefixed > 1) return nullptr;
  std::size_t containing = 0;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i].find(query) != std::string::npos) {
      ++containing;
      found = &entries[i];
    }
  return containing == 1 ? found : nullptr;
}

const CatalogAsset* exact_asset(const PlanCatalog& catalog, std::string_view asset_id) {
  for (const auto& a : catalog.assets)
    if (a.asset_id == asset_id) return &a;
  return nullptr;
}

}  // namespace

namespace PlanCatalogExt {

const CatalogAsset* resolve_asset(const PlanCatalog& catalog, std::string_view requested) {
  return resolve(catalog.assets, requested, [](const CatalogAsset& a) -> std::string_view { return a.asset_id; });
}

// Changes both ids or neither. The result is the pair as it was before; none means either that
// nothing matched or that both ids were already exact, so callers cannot tell the two apart by it.
std::optional<std::pair<std::string, std::string>> complete_ids(const PlanCatalog& catalog, std::string& asset_id,
                                                                std::string& window_id) {
  const CatalogAsset* asset = resolve_asset(catalog, asset_id);
  if (!asset) return std::nullopt;
  const CatalogWindow* win = CatalogAssetExt::resolve_window(*asset, window_id);
  if (!win) return std::nullopt;
  if (asset->asset_id == asset_id && win->id == window_id) return std::nullopt;
  std::pair<std::string, std::string> before{asset_id, window_id};
  asset_id = asset->asset_id;
  window_id = win->id;
  return before;
}

// Compares ids exactly, case included; shortened ids need complete_ids first.
std::optional<AssetWindow> window(const PlanCatalog& catalog, std::string_view asset_id, std::string_view window_id) {
  const CatalogAsset* asset = exact_asset(catalog, asset_id);
  if (!asset) return std::nullopt;
  for (const auto& w : asset->windows)
    if (w.id == window_id) return AssetWindow{asset, &w};
  return std::nullopt;
}

MediaKind asset_kind(const PlanCatalog& catalog, std::string_view asset_id) {
  const CatalogAsset* asset = exact_asset(catalog, asset_id);
  return asset ? asset->kind : MediaKind::video;
}

}  // namespace PlanCatalogExt

namespace CatalogAssetExt {

const CatalogWindow* resolve_window(const CatalogAsset& asset, std::string_view requested) {
  return resolve(asset.windows, requested, [](const CatalogWindow& w) -> std::string_view { return w.id; });
}

// For windows 0–4 s, 4.05–7 s and 8–9 s, the first one extends to 7 s: the 0.05 s gap is joined
// and the 1 s gap is not. A hard cut at 3.9 s would keep the end at 4 s.
std::int64_t extended_end_us(const CatalogAsset& asset, std::string_view window_id) {
  constexpr std::int64_t kSeamGapUs = 100'000;  // a next window may start this far from the end
  constexpr std::int64_t kCutNearUs = 200'000;  // a hard cut this near the seam ends the run
  std::vector<const CatalogWindow*> order;
  order.reserve(asset.windows.size());
  for (const auto& w : asset.windows) order.push_back(&w);
  // Sorts pointers by start time, as neighbours in time need not be neighbours in the list; the
  // asset itself stays as it is.
  std::ranges::stable_sort(order, {}, [](const CatalogWindow* w) { return w->range.start_us; });
  auto at = std::ranges::find_if(order, [&](const CatalogWindow* w) { return w->id == window_id; });
  // An unknown window counts as reaching to the end of the asset.
  if (at == order.end()) return asset.duration_us;
  // Distances in 128 bits: times come from files and may lie anywhere in the 64-bit range.
  auto distance = [](std::int64_t a, std::int64_t b) {
    const __int128 d = static_cast<__int128>(a) - b;
    return d < 0 ? -d : d;
  };
  // `at` trails one behind `next` and moves on only after a join, so it ends on the last window of
  // the run.
  for (auto next = std::next(at); next != order.end(); at = next++) {
    const std::int64_t end = (*at)->range.end_us;
    auto near_seam = [&](const CatalogWindow* w) {
      return std::ranges::any_of(w->cuts_us, [&](std::int64_t t) { return distance(t, end) <= kCutNearUs; });
    };
    if (near_seam(*at) || near_seam(*next)) break;
    // The distance has no sign, so an overlap of more than 0.1 s ends the run just as a gap does.
    if (distance((*next)->range.start_us, end) > kSeamGapUs) break;
  }
  return (*at)->range.end_us;
}

CatalogAsset plain(std::string id, std::string name, MediaKind kind, std::int64_t duration_us,
                   std::vector<CatalogWindow> windows) {
  CatalogAsset a;
  a.asset_id = std::move(id);
  a.name = std::move(name);
  a.kind = kind;
  a.duration_us = duration_us;
  a.windows = std::move(windows);
  return a;
}

}  // namespace CatalogAssetExt

}  // namespace zo_creative_tools
