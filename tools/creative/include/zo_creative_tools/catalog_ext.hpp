#pragma once
// Lookups in a plan catalog by the ids a model writes (shortened or in another letter case, never
// ambiguous), exact lookups for the range checks, and how far a shot may run on into the windows
// that continue its own. Pure functions over borrowed records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/media_asset.hpp"

namespace zo_creative_tools {

// An asset of a catalog and one of its windows, both borrowed from the catalog.
struct AssetWindow {
  const zo_contracts::creative::CatalogAsset* asset = nullptr;
  const zo_contracts::creative::CatalogWindow* window = nullptr;
};

namespace PlanCatalogExt {

// The asset a requested id means: trimmed and lower-cased, the first equal id, else the only id
// beginning with it, else (when none begins with it) the only id containing it; else null.
const zo_contracts::creative::CatalogAsset* resolve_asset(const zo_contracts::creative::PlanCatalog& catalog,
                                                          std::string_view requested);

// Both ids resolved as above and written back in full. Gives the ids as they were when either
// changed; none when one does not resolve or both already are the catalog's, byte for byte.
std::optional<std::pair<std::string, std::string>> complete_ids(const zo_contracts::creative::PlanCatalog& catalog,
                                                                std::string& asset_id, std::string& window_id);

// The window of the first asset with exactly this id; none when that asset lacks the window.
std::optional<AssetWindow> window(const zo_contracts::creative::PlanCatalog& catalog, std::string_view asset_id,
                                  std::string_view window_id);

// The kind of the first asset with exactly this id; video for an unknown id.
zo_contracts::MediaKind asset_kind(const zo_contracts::creative::PlanCatalog& catalog, std::string_view asset_id);

}  // namespace PlanCatalogExt

namespace CatalogAssetExt {

// The window a requested id means, resolved leniently like an asset id; else null.
const zo_contracts::creative::CatalogWindow* resolve_window(const zo_contracts::creative::CatalogAsset& asset,
                                                            std::string_view requested);

// The end of the run of windows that starts with `window_id` (exact) and goes on, in time order,
// through each next window starting within 0.1 s of the current end with no hard cut within 0.2 s
// of that seam. The asset's duration when the window is not found; not limited to it otherwise.
std::int64_t extended_end_us(const zo_contracts::creative::CatalogAsset& asset, std::string_view window_id);

// The bare asset the catalog builder starts from: these fields set, every other one empty.
zo_contracts::creative::CatalogAsset plain(std::string id, std::string name, zo_contracts::MediaKind kind,
                                           std::int64_t duration_us,
                                           std::vector<zo_contracts::creative::CatalogWindow> windows);

}  // namespace CatalogAssetExt

}  // namespace zo_creative_tools
