/*
 * Builds a CloudClient from its base and token; the request methods read none of their arguments
 * and have ZO_CLOUD_NOT_BUILT as their whole body.
 */
#include "zo_workflows/cloud/client.hpp"

#include "cloud_stub.hpp"

namespace zo_workflows::cloud::client {

struct Agent {};

CloudClient CloudClient::make(std::string_view base, std::string token) {
  CloudClient c;
  // Copied into the client's own string, so the caller's view need not outlive the call. Neither
  // value is checked here.
  c.base_ = std::string(base);
  c.token_ = std::move(token);
  return c;
}
TlsSettings CloudClient::tls() const { return {}; }
zo_contracts::Result<zo_contracts::json::Value> CloudClient::get_value(std::string_view) const { ZO_CLOUD_NOT_BUILT; }
zo_contracts::Result<zo_contracts::json::Value> CloudClient::post_value(std::string_view,
                                                                        const zo_contracts::json::Value&) const {
  ZO_CLOUD_NOT_BUILT;
}
zo_contracts::Result<void> CloudClient::upload(std::string_view, std::string_view, std::string_view) const {
  ZO_CLOUD_NOT_BUILT;
}
zo_contracts::Result<void> CloudClient::reachable() const { ZO_CLOUD_NOT_BUILT; }

}  // namespace zo_workflows::cloud::client
