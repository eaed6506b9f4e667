/*
 * Answers questions about the cloud mode with default values that do not depend on the folder or
 * settings passed in. Functions that return a Result have ZO_CLOUD_NOT_BUILT as their body, and
 * apply does nothing.
 */
#include "zo_workflows/cloud/mode.hpp"

#include "cloud_stub.hpp"

namespace zo_workflows::cloud::mode {

using namespace zo_contracts;

Result<std::filesystem::path> config_dir() { ZO_CLOUD_NOT_BUILT; }
CloudSettings load_settings() { return {}; }
Result<void> save_settings(const CloudSettings&) { ZO_CLOUD_NOT_BUILT; }
Edition edition(const std::filesystem::path&) { return {}; }
// No client is ever given, so callers have to test the optional before using it.
std::optional<client::CloudClient> client(const std::filesystem::path&, const CloudSettings&) { return std::nullopt; }
CloudStatus status(const std::filesystem::path&, const CloudSettings&) { return {}; }
void apply(const std::filesystem::path&, const CloudSettings&) {}
Result<std::vector<CheckStep>> check(const std::filesystem::path&) { ZO_CLOUD_NOT_BUILT; }
Result<CloudStatus> choose(const std::filesystem::path&, Mode) { ZO_CLOUD_NOT_BUILT; }
Result<CloudStatus> sign_in(const std::filesystem::path&, std::optional<std::string_view>, std::string_view) {
  ZO_CLOUD_NOT_BUILT;
}
Result<CloudStatus> sign_out(const std::filesystem::path&) { ZO_CLOUD_NOT_BUILT; }

}  // namespace zo_workflows::cloud::mode
