#include "zo_studio/runs.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/clock.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/json/record.hpp"

namespace zo_studio {

using zo_contracts::Result;
using zo_contracts::RunRecord;
using zo_contracts::ToolError;
using zo_observability::RunLog;
using zo_observability::files::RunFiles;

namespace {

// The last resort when finishing fails: a record still marked running is saved as failed with the
// error, so the project is not blocked by a run nobody works on. When even that save fails (a full
// disk), the failed record is kept in `ends`; false then.
bool force_failed(const RunLog& log, const ToolError& error, const std::optional<RunRecord>& created,
                  RunEnds* ends) {
  const RunFiles& files = log.files();
  auto lock = files.lock_writes();
  auto current = files.read_run(log.run_id());
  if (current && current->status != zo_contracts::RunStatus::running) return true;
  RunRecord record;
  if (current) {
    record = std::move(*current);
  } else if (created) {
    record = *created;
  } else {
    record.id = log.run_id();
  }
  std::uint64_t now = zo_basics::run_end_ms(record.started_ms);
  record.status = zo_contracts::RunStatus::failed;
  record.stage = "failed";
  record.updated_ms = now;
  record.elapsed_ms = now - record.started_ms;
  record.error = error;
  auto saved = files.save_run(record);
  if (saved) return true;
  std::fprintf(stderr, "cannot mark run %s failed: %s\n", log.run_id().c_str(), saved.error().to_string().c_str());
  if (ends) {
    if (auto file = files.run_file(log.run_id())) ends->keep(std::move(record), *file);
  }
  return false;
}

// What a job's result holds, in a line: each member of an object, an array by its length and its
// first texts, anything else as its JSON; at most kSummaryBytes.
constexpr std::size_t kSummaryBytes = 2000;

std::string result_summary(const zo_contracts::json::Value& result) {
  std::vector<std::string> parts;
  if (result.is_object()) {
    for (const auto& [key, v] : result.as_object()) {
      if (v.is_array()) {
        std::vector<std::string> shown;
        for (const auto& e : v.as_array()) {
          if (shown.size() == 10) {
            shown.emplace_back("…");
            break;
          }
          if (e.is_string()) shown.push_back(e.as_string());
        }
        parts.push_back(shown.empty() ? fmt::format("{} {}", key, v.as_array().size())
                                      : fmt::format("{} {} ({})", key, v.as_array().size(), fmt::join(shown, ", ")));
      } else if (v.is_object()) {
        parts.push_back(fmt::format("{} {{…}}", key));
      } else {
        parts.push_back(fmt::format("{} {}", key, zo_contracts::json::write_value(v).value_or("")));
      }
    }
  } else {
    parts.push_back(zo_contracts::json::write_value(result).value_or(""));
  }
  std::string line = fmt::format("{}", fmt::join(parts, ", "));
  if (line.size() > kSummaryBytes) {
    std::size_t cut = kSummaryBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // a whole character
    line.resize(cut);
    line += "…";
  }
  return line;
}

// The error of a job that did its work but whose run could not record its end: it says so, and
// what the work made, which stays.
ToolError done_but_unrecorded(ToolError error, std::string_view summary) {
  std::string details = error.details.value_or("");
  details +=
      fmt::format("{}the work itself was done and what it made stays ({}); only the run's end could not be recorded",
                  details.empty() ? "" : "; ", summary);
  return std::move(error).with_details(std::string_view(details));
}

// Whether the run could be recorded as failed.
bool finish_failed(const RunLog& log, const ToolError& error, RunEnds* ends) {
  if (auto done = log.finish(std::unexpected(error)); done) return true;
  return force_failed(log, error, std::nullopt, ends);
}

// The folder of a run that never started: removed with what it holds.
void remove_run_folder(const RunFiles& files, const std::string& run_id) {
  auto file = files.run_file(run_id);
  if (!file) return;
  std::error_code ec;
  std::filesystem::remove_all(file->parent_path(), ec);
  if (ec) std::fprintf(stderr, "cannot remove the folder of run %s: %s\n", run_id.c_str(), ec.message().c_str());
}

// The runs still recorded as running in their own folder.
std::vector<RunRecord> running_runs(const RunFiles& runs) {
  std::vector<RunRecord> out;
  auto dir = runs.runs_dir();
  if (!dir) return out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto record = runs.read_run_file(it->path() / "run.json");
    if (record && record->status == zo_contracts::RunStatus::running && record->id == it->path().filename().native())
      out.push_back(std::move(*record));
  }
  return out;
}

// Removes the temporary siblings under the project's artifact folder that were last written
// since the run began.
void sweep_temporaries(const zo_media::files::MediaFiles& files, const RunRecord& run) {
  const std::string& project = run.task_id;
  if (project.empty() || project == "." || project == ".." || project.find('/') != std::string::npos) return;
  auto folder = files.relative(std::filesystem::path(files.artifacts()) / project);
  if (!folder) return;
  std::error_code ec;
  namespace fs = std::filesystem;
  fs::recursive_directory_iterator it(*folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (!temporary_sibling_name(it->path().filename().native())) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::uint64_t written_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                               static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    if (written_ms < run.started_ms) continue;
    std::error_code rm;
    if (!fs::remove(it->path(), rm) && rm)
      std::fprintf(stderr, "cannot remove %s left by run %s: %s\n", it->path().c_str(), run.id.c_str(),
                   rm.message().c_str());
  }
}

}  // namespace

Result<RunLog> create_run(const AppState& state, std::string_view project_id, std::string_view operation) {
  std::string id = zo_basics::new_id();
  RunFiles files = ZO_TRY(RunFiles::open(state.root));
  state.ends->retry(files);
  RunRecord record;
  record.id = id;
  record.task_id = std::string(project_id);
  record.operation = std::string(operation);
  record.status = zo_contracts::RunStatus::running;
  record.stage = "starting";
  record.progress = 0;
  record.started_ms = record.updated_ms = zo_basics::run_clock_ms();
  record.elapsed_ms = 0;
  if (auto saved = files.save_run(record); !saved) {
    // Refused before it started: no folder of it stays (nothing else can be in it yet).
    if (auto file = files.run_file(id)) {
      std::error_code ec;
      std::filesystem::remove(file->parent_path(), ec);
    }
    return std::unexpected(std::move(saved).error());
  }
  RunLog log(std::move(files), std::move(id));
  // From its first line on, the run holds what it needs to record itself (its event file, a
  // sibling of its record for the end), so that a shortage of descriptors later fails its work,
  // never its bookkeeping.
  auto first = log.event("starting", 0.0, zo_contracts::json::Value::object());
  if (first) first = log.hold();
  if (!first) {
    // The caller answers the error and no job starts: a run that cannot even be marked failed
    // leaves nothing behind.
    if (!finish_failed(log, first.error(), nullptr)) remove_run_folder(log.files(), log.run_id());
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
    finish_failed(log, record.error(), state.ends.get());
    return std::unexpected(std::move(record).error());
  }
  AwakeGuard hold = state.awake.hold();
  auto taken = pool.post([log = std::move(log), job = std::move(job), hold = std::move(hold), created = *record,
                          ends = state.ends]() mutable {
    run_body(std::move(log), std::move(job), std::move(hold), std::move(created), ends.get());
  });
  if (!taken) {
    // The refused job took its log and hold along: the run is finished here, through its id.
    ToolError refused = std::move(taken).error();
    finish_failed(RunLog(*std::move(reopened), record->id), refused, state.ends.get());
    return std::unexpected(std::move(refused));
  }
  return record;
}

Result<RunRecord> start_project_run(const AppState& state, std::string project_id, std::string operation, RunJob job) {
  ZO_TRY(state.editor.load_shared(project_id));
  return start_run(state, std::move(project_id), std::move(operation), std::move(job));
}

ToolError thrown_error(std::string_view message, const std::exception& e, std::string_view what) {
  if (auto short_of = zo_contracts::resource_error_of(what.empty() ? std::string_view("this work") : what, e))
    return *std::move(short_of);
  return ToolError("internal_error", std::string(message));
}

void run_body(RunLog log, RunJob job, AwakeGuard hold, std::optional<RunRecord> created, RunEnds* ends) {
  Result<zo_contracts::json::Value> outcome = std::unexpected(ToolError("internal_error", "工具任务异常终止"));
  try {
    outcome = job(log);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "run %s failed: %s\n", log.run_id().c_str(), e.what());
    try {
      outcome = std::unexpected(thrown_error("工具任务异常终止", e, "the run " + log.run_id()));
    } catch (...) {
      outcome = std::unexpected(ToolError("internal_error", "工具任务异常终止"));
    }
  } catch (...) {
    outcome = std::unexpected(ToolError("internal_error", "工具任务异常终止"));
  }
  try {
    job = nullptr;  // releases what the call held before the run is finished
  } catch (...) {
  }
  // What the rare unrecorded end needs, kept short: the result itself goes to finish.
  std::optional<ToolError> failure;
  std::string made;
  if (!outcome) failure = outcome.error();
  else
    made = result_summary(*outcome);
  if (auto done = log.finish(std::move(outcome)); !done) {
    std::fprintf(stderr, "cannot finalize run %s: %s\n", log.run_id().c_str(), done.error().to_string().c_str());
    force_failed(log, failure ? *failure : done_but_unrecorded(done.error(), made), created, ends);
  }
  hold.reset();
}

bool temporary_sibling_name(std::string_view name) {
  // write_atomic's temporary name, then nothing or "." and an extension
  constexpr std::size_t kBase = 1 + 36 + 4;
  if (name.size() < kBase || !zo_basics::is_atomic_temporary(name.substr(0, kBase))) return false;
  std::string_view rest = name.substr(kBase);
  return rest.empty() || (rest.size() > 1 && rest[0] == '.');
}

Result<void> interrupt_earlier_runs(const AppState& state, const RunFiles& runs) {
  std::vector<RunRecord> unfinished = running_runs(runs);
  // A run whose end its record could not take ended failed, not interrupted.
  for (auto& run : unfinished) {
    auto file = runs.run_file(run.id);
    if (!file) continue;
    const std::filesystem::path marker = file->parent_path() / kRunEndMarker;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(marker, ec))) continue;
    std::uint64_t now = zo_basics::run_end_ms(run.started_ms);
    RunRecord record = run;
    record.status = zo_contracts::RunStatus::failed;
    record.stage = "failed";
    record.updated_ms = now;
    record.elapsed_ms = now - record.started_ms;
    record.error = run_end_marker_error(marker, runs.relative(*file).value_or(file->string()));
    if (auto saved = runs.save_run(record); !saved) {
      std::fprintf(stderr, "cannot mark run %s failed: %s\n", run.id.c_str(), saved.error().to_string().c_str());
      continue;
    }
    std::filesystem::remove(marker, ec);
    sweep_temporaries(state.files, record);
  }
  ZO_TRY(runs.interrupt_unfinished_runs());
  for (const auto& run : unfinished) {
    auto now = runs.read_run(run.id);
    if (now && now->status == zo_contracts::RunStatus::interrupted) sweep_temporaries(state.files, *now);
  }
  return {};
}

zo_contracts::Result<std::optional<std::pair<zo_contracts::SubscriptionQuota, std::uint64_t>>>
latest_subscription_quota(const std::filesystem::path& root) {
  auto files = ZO_TRY(zo_observability::files::RunFiles::open(root));
  return files.latest_subscription_quota();
}

}  // namespace zo_studio
