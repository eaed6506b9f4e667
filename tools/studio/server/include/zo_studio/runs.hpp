#pragma once
// Background runs and blocking waits: the work of a run, and each slow call whose answer a handler
// needs, runs on the blocking pool, never on the I/O threads.
//
// A run: the handler creates the run record, takes a keep-awake hold, hands the job to the pool
// without waiting and answers the record at once. The job reports through its run log and always
// finishes the run, also when it throws; the hold ends after the run is finished.
//
// A wait: the handler hands a short job to the pool and answers its result when it ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zo_basics/caller.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/run.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_studio/api_error.hpp"
#include "zo_studio/app_state.hpp"
#include "zo_studio/blocking_pool.hpp"
#include "zo_studio/http.hpp"

namespace zo_studio {

// The job of a run: its call and the conversion of the result to JSON. Whatever it owns (a stop
// registration, its own media backend, a held lock) is released when it is destroyed, which
// happens right after it returns and before the run is finished.
using RunJob = std::move_only_function<zo_contracts::Result<zo_contracts::json::Value>(const zo_observability::RunLog&)>;

// A job from a call that gives a record: the record is turned into its JSON value.
template <class F>
RunJob job_of(F call) {
  return [call = std::move(call)](const zo_observability::RunLog& log) mutable
             -> zo_contracts::Result<zo_contracts::json::Value> {
    auto r = call(log);
    if (!r) return std::unexpected(std::move(r).error());
    return zo_contracts::to_json_value(*r);
  };
}

// Creates the record of a new run (running, stage "starting", progress 0, one timestamp) and writes
// its first event. When that event cannot be written the run is finished as failed at once, so it
// never stays "running"; a run that cannot be recorded at all leaves no folder. Kept ends of
// earlier runs (RunEnds) are saved again first.
zo_contracts::Result<zo_observability::RunLog> create_run(const AppState& state, std::string_view project_id,
                                                          std::string_view operation);

// The common start sequence: create_run, the record read back (the reply body), a keep-awake
// hold, the job handed to `pool`. A failure before the job is handed over, the pool's refusal
// (server_stopping, or resource_exhausted when no thread could be had) included, finishes the
// created run as failed and is returned.
zo_contracts::Result<zo_contracts::RunRecord> start_run(const AppState& state, std::string project_id,
                                                        std::string operation, RunJob job,
                                                        BlockingPool& pool = blocking_pool());

// The start of a project's run: the project must load (the loaded record is only a proof that it
// exists, its error is returned), then start_run. Asset ids and request contents are the job's to
// check.
zo_contracts::Result<zo_contracts::RunRecord> start_project_run(const AppState& state, std::string project_id,
                                                                std::string operation, RunJob job);

// What a job or a handler that threw is answered with: resource_exhausted naming `what` for memory
// or a thread the system did not give (std::bad_alloc, a system_error of ENOMEM or EAGAIN), else
// internal_error with `message`.
zo_contracts::ToolError thrown_error(std::string_view message, const std::exception& e, std::string_view what = {});

// The body of every run on the pool: the job under a guard (a throw gives internal_error
// "工具任务异常终止", or resource_exhausted as thrown_error says), the job released, the run finished (a failed finish is written to stderr
// and, while the record still says running, the run is saved as failed, from `created` when the
// record cannot be read; when that save fails too, the failed record is kept in `ends`), then the
// hold released.
void run_body(zo_observability::RunLog log, RunJob job, AwakeGuard hold,
              std::optional<zo_contracts::RunRecord> created = std::nullopt, RunEnds* ends = nullptr);

// Runs `job` on the pool and hands its result to `done` there; a throw gives internal_error with
// `panic_message` (resource_exhausted for memory or a thread the system did not give). When the
// pool refuses the job, `done` gets its refusal at once, on the calling thread. The job has the
// caller's client (zo_basics::caller_flag) as its own.
template <class T>
void wait_blocking(std::string panic_message, std::move_only_function<zo_contracts::Result<T>()> job,
                   std::move_only_function<void(zo_contracts::Result<T>)> done, BlockingPool& pool = blocking_pool()) {
  // Shared with the job only so that a refused job still leaves it to be called.
  auto waiting = std::make_shared<std::move_only_function<void(zo_contracts::Result<T>)>>(std::move(done));
  auto taken = pool.post([msg = std::move(panic_message), job = std::move(job), waiting,
                          client = zo_basics::caller_flag()]() mutable {
    const zo_basics::ScopedCaller caller(std::move(client));
    zo_contracts::Result<T> r = std::unexpected(zo_contracts::ToolError("internal_error", msg));
    try {
      r = job();
    } catch (const std::exception& e) {
      r = std::unexpected(thrown_error(msg, e));
    } catch (...) {
      r = std::unexpected(zo_contracts::ToolError("internal_error", msg));
    }
    job = nullptr;
    (*waiting)(std::move(r));
  });
  if (!taken) (*waiting)(std::unexpected(std::move(taken).error()));
}

// A blocking wait answered as the reply: the result's JSON with 200, or its error.
template <class T>
void answer_blocking(std::string panic_message, std::move_only_function<zo_contracts::Result<T>()> job, Reply reply,
                     BlockingPool& pool = blocking_pool()) {
  wait_blocking<T>(
      std::move(panic_message), std::move(job),
      [reply = std::move(reply)](zo_contracts::Result<T> r) {
        if (!r) return reply(ApiError(std::move(r).error()).into_response());
        auto text = zo_contracts::to_json(*r);
        if (!text) return reply(ApiError(std::move(text).error()).into_response());
        reply(Response::json(std::move(*text)));
      },
      pool);
}

// Start-up, before serving: every run an earlier process left running with an end marker
// (RunEnds) is marked failed with the marker's error; every other one left running is marked interrupted
// (RunFiles::interrupt_unfinished_runs, whose error is returned), and the temporary files those
// runs left under their project's artifact folder are removed: files named as temporary siblings
// of an output ("." + id + ".tmp", possibly followed by the output's extension) last written
// since the run began. Nothing else is touched; a file that cannot be removed is named on stderr.
zo_contracts::Result<void> interrupt_earlier_runs(const AppState& state,
                                                  const zo_observability::files::RunFiles& runs);

// Whether a file name is that of a temporary sibling: "." + a new_id() + ".tmp", then nothing or
// "." and an extension.
bool temporary_sibling_name(std::string_view name);

// The most recent subscription quota reading among the run records of the data root, with the
// updated_ms of its run: the run store is opened afresh (its paths checked) for each call.
zo_contracts::Result<std::optional<std::pair<zo_contracts::SubscriptionQuota, std::uint64_t>>>
latest_subscription_quota(const std::filesystem::path& root);

}  // namespace zo_studio
