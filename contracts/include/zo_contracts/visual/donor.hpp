#pragma once
// The record of an earlier visual analysis of the same source file whose per-window replies a
// new analysis may reuse. It arrives from the cloud service as parsed JSON and is read from a
// value only; the system never writes it as JSON. The understanding agent's reuse module uses
// these records under its own names.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/visual/options.hpp"

namespace zo_contracts::visual {

// One window of the earlier analysis: its span, and its frames as (frame evidence id, source time
// of that entry's sample). The earlier model reply is held beside them but never carried by JSON:
// a window read from JSON holds no reply.
struct DonorWindow {
  analysis::TimeRange range;
  std::vector<std::pair<std::string, std::int64_t>> frames;
  std::optional<json::Value> reply;

  static Result<DonorWindow> from_value(const json::Value& v);

  friend bool operator==(const DonorWindow&, const DonorWindow&) = default;
};
// `reply` stays beside the window only: no JSON form carries it.
ZO_RECORD(DonorWindow, ZO_F(range), ZO_F(frames), ZO_UNLISTED(reply))

struct Donor {
  std::string task;  // the project the earlier analysis was made in
  std::string asset_id;
  std::string run_id;
  VisualOptions options;
  json::Value parameters;
  std::map<std::string, std::string> versions;
  std::map<std::string, DonorWindow> windows;  // under their window ids

  static Result<Donor> from_value(const json::Value& v);

  friend bool operator==(const Donor&, const Donor&) = default;
};
ZO_RECORD(Donor, ZO_F(task), ZO_F(asset_id), ZO_F(run_id), ZO_F(options), ZO_F(parameters), ZO_F(versions),
          ZO_F(windows))

}  // namespace zo_contracts::visual
