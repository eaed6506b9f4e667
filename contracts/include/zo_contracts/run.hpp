#pragma once
// Run records: one background run of the studio server as "run.json", the HTTP answers and the
// cloud service's run documents carry it. The run log of the foundation is what updates them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/quota.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_contracts {

enum class RunStatus { running, succeeded, failed, interrupted };
ZO_ENUM(RunStatus, "running", "succeeded", "failed", "interrupted")

enum class StepState { pending, active, done };
ZO_ENUM(StepState, "pending", "active", "done")

// One named step of a run with its unit counts; only an active step has a detail or a fraction.
struct RunStep {
  std::string key{};
  std::string label{};
  StepState state = StepState::pending;
  std::uint32_t done = 0;
  std::uint32_t failed = 0;
  std::uint32_t total = 0;
  std::optional<std::string> detail{};
  std::optional<double> fraction{};

  friend bool operator==(const RunStep&, const RunStep&) = default;
};
ZO_RECORD(RunStep, ZO_F(key), ZO_F(label), ZO_F(state), ZO_F(done), ZO_F(failed), ZO_F(total), ZO_F(detail),
          ZO_F(fraction))

// What a step of a run could not do while the run went on (a source it passed over, an analysis it
// did without): the stage of its event and the event's details.
struct RunWarning {
  std::string stage{};
  json::Value details{};

  friend bool operator==(const RunWarning&, const RunWarning&) = default;
};
ZO_RECORD(RunWarning, ZO_F(stage), ZO_F(details))

// The most warnings one run record keeps, and their compact text in all; later ones are in the
// events only. A warning whose own compact text is over kRunMaxWarningBytes is kept with its stage
// and details that give its size ({"bytes", "max_bytes"}).
inline constexpr std::size_t kRunMaxWarnings = 100;
inline constexpr std::size_t kRunMaxWarningBytes = std::size_t{16} << 10;
inline constexpr std::size_t kRunMaxWarningsBytes = std::size_t{1} << 20;

struct RunRecord {
  std::string id{};
  std::string task_id{};
  std::string operation{};
  RunStatus status = RunStatus::running;
  std::string stage{};
  double progress = 0;
  std::uint64_t started_ms = 0;
  std::uint64_t updated_ms = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<json::Value> result{};
  std::optional<ToolError> error{};
  std::vector<RunStep> steps{};
  std::optional<SubscriptionQuotaSpan> subscription_quota{};
  std::vector<RunWarning> warnings{};  // in the order written; left out when empty

  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};
// The array form may end after `error`: steps, the quota span and the warnings are defaulted.
ZO_RECORD(RunRecord, ZO_F(id), ZO_F(task_id), ZO_F(operation), ZO_F(status), ZO_F(stage), ZO_F(progress),
          ZO_F(started_ms), ZO_F(updated_ms), ZO_F(elapsed_ms), ZO_F(result), ZO_F(error), ZO_F(steps).def(),
          ZO_F(subscription_quota).def().skip(), ZO_F(warnings).def().skip())

}  // namespace zo_contracts
