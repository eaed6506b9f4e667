#include "zo_studio/runs.hpp"

#include <cstdio>

#include "zo_basics/clock.hpp"
#include "zo_basics/ids.hpp"

namespace zo_studio {

using zo_contracts::Result;
using zo_contracts::RunRecord;
using zo_contracts::ToolError;
using zo_observability::RunLog;
using zo_observability::files::RunFiles;

namespace {

// The last resort when finishing fails: a record still marked running is saved as failed with the
// error, so the project is not blocked by a run nobody works on.
void force_failed(const RunLog& log, const ToolError& error, const std::optional<RunRecord>& created) {
  const RunFiles& files = log.files();
  auto lock = files.lock_writes();
  auto current = files.read_run(log.run_id());
  if (current && current->status != zo_contracts::RunStatus::running) return;
  RunRecord record;
  if (current) {
    record = std::move(*current);
  } else if (created) {
    record = *created;
  } else {
    record.id = log.run_id();
  }
  std::uint64_t now = zo_basics::now_ms();
  record.status = zo_contracts::RunStatus::failed;
  record.stage = "failed";
  record.updated_ms = now;
  record.elapsed_ms = now > record.started_ms ? now - record.started_ms : 0;
  record.error = error;
  if (auto saved = files.save_run(record); !saved)
    std::fprintf(stderr, "cannot mark run %s failed: %s\n", log.run_id().c_str(), saved.error().to_string().c_str());
}

void finish_failed(const RunLog& log, const ToolError& error) {
  if (auto done = log.finish(std::unexpected(error)); !done) force_failed(log, error, std::nullopt);
}

}  // namespace

Result<RunLog> create_run(const AppState& state, std::string_view project_id, std::string_view operation) {
  std::string id = zo_basics::new_id();
  RunFiles files = ZO_TRY(RunFiles::open(state.root));
  RunRecord record;
  record.id = id;
  record.task_id = std::string(project_id);
  record.operation = std::string(operation);
  record.status = zo_contracts::RunStatus::running;
  record.stage = "starting";
  record.progress = 0;
  record.started_ms = record.updated_ms = zo_basics::now_ms();
  record.elapsed_ms = 0;
  ZO_TRY(files.save_run(record));
  RunLog log(std::move(files), std::move(id));
  if (auto first = log.event("starting", 0.0, zo_contracts::json::Value::object()); !first) {
    finish_failed(log, first.error());
    return std::unexpected(std::move(first).error());
  }
  return log;
}

Result<RunRecord> start_run(const AppState& state, std::string project_id, std::string operation, RunJob job,
                            BlockingPool& pool) {
  RunLog log = ZO_TRY(create_run(state, project_id, operation));
  auto reopened = RunFiles::open(state.root);
  Result<RunRecord> record = reopened ? reopened->read_run(log.run_id()) : std::unexpected(reopened.error());
  if (!record) {
    finish_failed(log, record.error());
    return std::unexpected(std::move(record).error());
  }
  AwakeGuard hold = state.awake.hold();
  pool.post([log = std::move(log), job = std::move(job), hold = std::move(hold), created = *record]() mutable {
    run_body(std::move(log), std::move(job), std::move(hold), std::move(created));
  });
  return record;
}

void run_body(RunLog log, RunJob job, AwakeGuard hold, std::optional<RunRecord> created) {
  Result<zo_contracts::json::Value> outcome = std::unexpected(ToolError("internal_error", "工具任务异常终止"));
  try {
    outcome = job(log);
  } catch (...) {
    outcome = std::unexpected(ToolError("internal_error", "工具任务异常终止"));
  }
  try {
    job = nullptr;  // releases what the call held before the run is finished
  } catch (...) {
  }
  std::optional<ToolError> failure;
  if (!outcome) failure = outcome.error();
  if (auto done = log.finish(std::move(outcome)); !done) {
    std::fprintf(stderr, "cannot finalize run %s: %s\n", log.run_id().c_str(), done.error().to_string().c_str());
    force_failed(log, failure ? *failure : done.error(), created);
  }
  hold.reset();
}

zo_contracts::Result<std::optional<std::pair<zo_contracts::SubscriptionQuota, std::uint64_t>>>
latest_subscription_quota(const std::filesystem::path& root) {
  auto files = ZO_TRY(zo_observability::files::RunFiles::open(root));
  return files.latest_subscription_quota();
}

}  // namespace zo_studio
