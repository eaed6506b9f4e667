/*
 * Settles JSON and line merges by taking their side whole, without reading the other inputs;
 * merge_text is ZO_CLOUD_NOT_BUILT alone.
 */
#include "zo_workflows/cloud/merge.hpp"

#include "cloud_stub.hpp"

namespace zo_workflows::cloud::sync {

zo_contracts::Result<std::string> merge_text(std::string_view, const std::optional<std::string>&, std::string_view,
                                             std::string_view) {
  ZO_CLOUD_NOT_BUILT;
}
zo_contracts::json::Value merge_json(const std::optional<zo_contracts::json::Value>&, const zo_contracts::json::Value&,
                                     const zo_contracts::json::Value& theirs) {
  return theirs;
}
// With "a" on one side and "b" as theirs, the result is "b".
std::string merge_lines(std::string_view, std::string_view theirs) { return std::string(theirs); }
bool is_package_text(std::string_view) { return false; }

}  // namespace zo_workflows::cloud::sync
