// What the sync offers the service: the scan's digests, and the texts the merge starts from; and
// whether a local file is still what was offered.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sync.hpp"
#include "zo_workflows/cloud/merge.hpp"

namespace zo_workflows::cloud::client::file_sync {

// Visual results that are search packages (or unreadable) are never offered.
Offer scan_offer(const zo_editor::project::Editor& store, const sync::Scope& scope, std::string_view project_id) {
  Offer offer{scope.scan(project_id), {}};
  std::erase_if(offer.manifest, [&](const auto& entry) {
    if (!scope.is_visual_result(entry.first)) return false;
    const auto text = scope.read(entry.first);
    return !text || sync::is_package_text(*text);
  });
  for (const auto& [path, digest] : offer.manifest) {
    if (!merged_file(path)) continue;
    if (scope.project_file(path) == project_id) {
      if (auto text = store.load_text(project_id)) offer.bases.emplace(path, std::move(*text));
    } else if (auto text = scope.read(path)) {
      offer.bases.emplace(path, std::make_shared<const std::string>(std::move(*text)));
    }
  }
  return offer;
}

// Whether `now`, the local text at `path`, is still what the sync offered: the offered digest, or
// absent when the sync did not offer it.
bool unchanged_since_offer(const std::optional<std::string>& now, std::string_view path,
                           const sync::Manifest& manifest) {
  const auto offered = manifest.find(std::string(path));
  if (offered == manifest.end()) return !now;
  return now && sync::digest(*now) == offered->second;
}

}  // namespace zo_workflows::cloud::client::file_sync
