#pragma once
// The cloud implementations of the reviewer and analysis-parameter slots, and the hosted model's
// status.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "zo_understanding_agent/analysis.hpp"
#include "zo_workflows/cloud/client.hpp"
#include "zo_workflows/review/reviewer.hpp"

namespace zo_workflows::cloud::client {

class RemoteReviewer final : public review::Reviewer {
 public:
  explicit RemoteReviewer(CloudClient client) : client_(std::move(client)) {}

  zo_contracts::Result<zo_contracts::creative::PlanReview> rules(
      const zo_contracts::Project& project, const DataRoot& data, std::optional<std::int64_t> target_duration_us,
      std::optional<review::ScriptAndFill> plan, const review::CaptureTimes& capture,
      const zo_contracts::bgm::BriefBgm* music) const override;
  zo_contracts::Result<void> model(const std::filesystem::path& root, const zo_contracts::Project& project,
                                   const DataRoot& data, const zo_contracts::creative::CreativeScript& script,
                                   const zo_contracts::creative::ScriptFill& fill,
                                   std::optional<std::int64_t> target_duration_us,
                                   const std::vector<review_frames::CutFrames>& cuts,
                                   const std::filesystem::path& frames_folder,
                                   zo_contracts::creative::PlanReview& review,
                                   const zo_observability::RunLog* log) const override;

 private:
  CloudClient client_;
};

// The service's parameter set, fetched once and cached (a null answer cached as none). One fetch
// is in flight at a time and later callers wait for it; no lock is held across the call. A failed
// fetch is remembered for `failure_memory`, so callers meanwhile get its error without asking again.
// The wait for a fetch in flight keeps to WaitBounds (cloud_unavailable "云端服务正忙，请稍后再试"
// past them) and ends when the caller's client has gone (cancelled "已停止").
class CloudParams final : public zo_understanding_agent::analysis::ParamsSource {
 public:
  static constexpr std::chrono::milliseconds kFailureMemory{10000};

  explicit CloudParams(CloudClient client, std::chrono::milliseconds failure_memory = kFailureMemory)
      : client_(std::move(client)), failure_memory_(failure_memory) {}
  zo_contracts::Result<std::optional<zo_contracts::json::Value>> analysis() const override;

 private:
  CloudClient client_;
  std::chrono::milliseconds failure_memory_;
  mutable std::mutex mutex_;  // guards the state below; never held across the fetch
  mutable std::condition_variable landed_;
  mutable bool in_flight_ = false;
  mutable std::size_t waiting_ = 0;  // callers waiting for the flight to land
  mutable std::optional<zo_contracts::json::Value> cache_;
  mutable std::optional<zo_contracts::ToolError> failure_;
  mutable std::chrono::steady_clock::time_point failed_at_{};
};

// op "model_status", no project, no sync; the reply unchanged.
zo_contracts::Result<zo_contracts::json::Value> hosted_model_status(const CloudClient& client);

}  // namespace zo_workflows::cloud::client
