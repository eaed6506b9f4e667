#include "zo_contracts/project.hpp"

#include <algorithm>

namespace zo_contracts {

const MediaAsset* Project::find_asset(std::string_view asset_id) const {
  auto it = std::ranges::find(assets, asset_id, &MediaAsset::id);
  return it == assets.end() ? nullptr : &*it;
}

MediaAsset* Project::find_asset(std::string_view asset_id) {
  auto it = std::ranges::find(assets, asset_id, &MediaAsset::id);
  return it == assets.end() ? nullptr : &*it;
}

ProjectSummary ProjectSummary::of(const Project& p) {
  return {p.id, p.name, p.assets.size(), p.timeline.version};
}

}  // namespace zo_contracts
