/*
 * Answers a sync request with an internal_error at once, reading neither argument.
 */
#include "zo_workflows/cloud/client.hpp"

#include "cloud_stub.hpp"

namespace zo_workflows::cloud::client {

zo_contracts::Result<void> CloudClient::sync(const zo_editor::project::Editor&, std::string_view) const {
  ZO_CLOUD_NOT_BUILT;
}

}  // namespace zo_workflows::cloud::client
