/*
 * Gives the sync a scope that holds no files: nothing is contained, read or scanned, whatever the
 * path. Opening, writing and removing are ZO_CLOUD_NOT_BUILT alone, and prune and push_hex change
 * nothing.
 */
#include "zo_workflows/cloud/scope.hpp"

#include "cloud_stub.hpp"

namespace zo_workflows::cloud::sync {

void push_hex(std::string&, unsigned char) {}
std::string hex_string(std::string_view) { return {}; }
std::string digest(std::string_view) { return {}; }
zo_contracts::Result<Scope> Scope::open(const std::filesystem::path&) { ZO_CLOUD_NOT_BUILT; }
bool Scope::contains(std::string_view, std::string_view) const { return false; }
std::optional<std::string> Scope::project_file(std::string_view) const { return std::nullopt; }
bool Scope::is_visual_result(std::string_view) const { return false; }
std::optional<std::string> Scope::read(std::string_view) const { return std::nullopt; }
// With an empty manifest, scan_offer has nothing to filter and collects no merge bases.
Manifest Scope::scan(std::string_view) const { return {}; }
zo_contracts::Result<void> Scope::write(std::string_view, std::string_view) const { ZO_CLOUD_NOT_BUILT; }
zo_contracts::Result<void> Scope::remove(std::string_view) const { ZO_CLOUD_NOT_BUILT; }
void Scope::prune(std::string_view) const {}

}  // namespace zo_workflows::cloud::sync
