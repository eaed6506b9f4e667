#pragma once
// A fake cloud service for remote runs and ops: syncs close at once, run starts, answers and pings
// are taken, polls are answered from a script and ops from a table by name.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_cloud.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_workflows/cloud/client.hpp"

namespace zo_workflows_test {

struct RunsService {
  using Value = zo_contracts::json::Value;

  // Parsed JSON; the test fails when the text is not JSON.
  static Value json(std::string_view text) {
    auto v = zo_contracts::json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value();
  }

  // The next poll replies, in order; when they run out a poll is answered with a 500.
  void script(std::vector<zo_test::CloudReply> replies) {
    std::lock_guard lock(mutex);
    for (auto& r : replies) polls.push_back(std::move(r));
  }
  void script_json(const std::vector<std::string>& replies) {
    std::lock_guard lock(mutex);
    for (const auto& r : replies) polls.push_back(zo_test::CloudReply::json(json(r)));
  }
  void op(const std::string& name, zo_test::CloudReply reply) {
    std::lock_guard lock(mutex);
    ops.insert_or_assign(name, std::move(reply));
  }

  zo_workflows::cloud::client::CloudClient client() const {
    return zo_workflows::cloud::client::CloudClient::make(cloud.url(), "token-1");
  }
  std::vector<zo_test::CloudRequest> syncs(const std::string& project_id) const {
    return cloud.requests_to("/v1/tasks/" + project_id + "/sync");
  }
  // The bodies of the requests to `target` (exactly), in order.
  std::vector<Value> bodies(const std::string& target) const {
    std::vector<Value> out;
    for (const auto& r : cloud.requests())
      if (r.target == target) out.push_back(r.json());
    return out;
  }

  zo_test::CloudReply handle(const zo_test::CloudRequest& r) {
    using zo_test::CloudReply;
    std::lock_guard lock(mutex);
    if (r.target.starts_with("/v1/tasks/") && r.target.ends_with("/sync")) return CloudReply::json(sync_reply);
    if (r.target == "/v1/ops") {
      const Value body = r.json();
      const Value& name = body["op"];
      auto it = name.is_string() ? ops.find(name.as_string()) : ops.end();
      if (it == ops.end()) return CloudReply::error(404, "not_found", "no such op");
      return it->second;
    }
    if (r.target.ends_with("/poll")) {
      if (polls.empty()) return CloudReply::error(500, "internal_error", "no more polls");
      CloudReply next = std::move(polls.front());
      polls.pop_front();
      return next;
    }
    return CloudReply::json(Value::object());  // run start, answer, alive, sync ack
  }

  std::mutex mutex;
  Value sync_reply = json(R"({"sync_id":"s1"})");  // every sync closes at once with this
  std::deque<zo_test::CloudReply> polls;
  std::map<std::string, zo_test::CloudReply> ops;
  zo_test::FakeCloud cloud{[this](const zo_test::CloudRequest& r) { return handle(r); }};
};

}  // namespace zo_workflows_test
