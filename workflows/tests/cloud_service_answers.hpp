#pragma once
// Fake cloud answers shared by the cloud slot tests: a project sync that closes in one round.

#include <optional>
#include <string_view>

#include "fake_cloud.hpp"

namespace zo_workflows_test {

// The reply to a sync round ({"sync_id": "s1"}) or its acknowledgement ({}); none for other requests.
inline std::optional<zo_test::CloudReply> sync_answer(const zo_test::CloudRequest& request) {
  using zo_contracts::json::Value;
  const std::string_view target = request.target;
  if (target == "/v1/sync/ack") return zo_test::CloudReply::json(Value::object());
  if (target.starts_with("/v1/tasks/") && target.ends_with("/sync")) {
    Value reply = Value::object();
    reply.set("sync_id", "s1");
    return zo_test::CloudReply::json(reply);
  }
  return std::nullopt;
}

// Whether the request is part of a project sync.
inline bool is_sync(const zo_test::CloudRequest& request) {
  const std::string_view target = request.target;
  return target == "/v1/sync/ack" || (target.starts_with("/v1/tasks/") && target.ends_with("/sync"));
}

}  // namespace zo_workflows_test
