#pragma once
// The records in which the cloud service answers the studio. Only read, always after the exact-float
// conversion of the cloud protocol (see zo_contracts/cloud.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/run.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_contracts::cloud {

// GET "/v1/me"
struct CloudUser {
  std::string user_id;
  std::string name{};

  friend bool operator==(const CloudUser&, const CloudUser&) = default;
};
ZO_RECORD(CloudUser, ZO_F(user_id), ZO_F(name).def())

// POST "/v1/check": one timed test call of the service's model.
struct ModelCheck {
  std::string provider;
  std::string model;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  friend bool operator==(const ModelCheck&, const ModelCheck&) = default;
};
ZO_RECORD(ModelCheck, ZO_F(provider), ZO_F(model), ZO_F(elapsed_ms), ZO_F(input_tokens), ZO_F(output_tokens))

// One round of a project file sync: without `sync_id` the service asks for the files in `need`;
// with it the exchange closes and `write`/`remove` are to be applied.
struct SyncResponse {
  std::vector<std::string> need{};
  std::optional<std::string> sync_id{};
  std::map<std::string, std::string> write{};
  std::vector<std::string> remove{};  // key "delete"

  friend bool operator==(const SyncResponse&, const SyncResponse&) = default;
};
ZO_RECORD(SyncResponse, ZO_F(need).def(), ZO_F(sync_id).def(), ZO_F(write).def(), ZO_FK(remove, "delete").def())

// A tool call the service asks this machine to carry out during a remote run.
struct ToolRequest {
  std::string id;
  std::string tool;
  json::Value input;

  friend bool operator==(const ToolRequest&, const ToolRequest&) = default;
};
ZO_RECORD(ToolRequest, ZO_F(id), ZO_F(tool), ZO_F(input))

// The end of a remote run: {"Ok": value} or {"Err": ToolError}.
struct RunDone {
  Result<json::Value> result;

  friend bool operator==(const RunDone&, const RunDone&) = default;
};

}  // namespace zo_contracts::cloud

template <>
struct zo_contracts::json::Custom<zo_contracts::cloud::RunDone> {
  static void read(In& in, const Value& v, zo_contracts::cloud::RunDone& out);
  static void write(Writer& w, const zo_contracts::cloud::RunDone& d);
};

namespace zo_contracts::cloud {

// One poll of a remote run.
struct PollResponse {
  std::optional<RunRecord> run{};
  std::vector<json::Value> events;
  std::uint64_t offset = 0;
  std::optional<ToolRequest> request{};
  std::optional<RunDone> done{};

  friend bool operator==(const PollResponse&, const PollResponse&) = default;
};
ZO_RECORD(PollResponse, ZO_F(run).def(), ZO_F(events), ZO_F(offset), ZO_F(request).def(), ZO_F(done).def())

}  // namespace zo_contracts::cloud
