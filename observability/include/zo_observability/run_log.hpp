#pragma once
// The reporting handle of a background run: progress within nested ranges, named steps with unit
// counts, timing notes, quota readings and the outcome. Reports update "run.json" through the run
// store and append lines to "events.jsonl" beside it (compact, keys in ascending byte order at every
// level). Every record update and every append holds the run store's write lock, `finish`
// included, so a late report can never undo a finished run.
//
// A running run keeps what it needs to record itself, so that a shortage of descriptors fails the
// run's work, never its bookkeeping: its event file stays open from the first line to the end, the
// record as the run last made it is kept (the run alone writes its record while it runs), and
// `hold` makes a temporary sibling of the record ready for the end. A record update that meets a
// shortage is tried again a few times (retry_while_short), the lock let go while it waits; when
// descriptors do not come back, the change is kept and saved with the next update that finds them,
// and the report goes on. The plain progress of `progress` is not waited for, as the next value
// replaces it. The end, short of descriptors, is written through the sibling `hold` made.
//
// Handles are cheap to copy and may be used from any thread; they carry their own run id and range,
// and share what the run holds with the handle they were copied or scoped from.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/progress.hpp"
#include "zo_contracts/quota.hpp"
#include "zo_contracts/run.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_observability/files.hpp"

namespace zo_observability {

// The rank that keeps a run's steps in display order ("reused" 0 … "saving" 9, any other key 100).
int step_order(std::string_view key);

// What a mirrored run record holds of the service's steps.
inline constexpr std::size_t kMaxMirroredSteps = 1000;
inline constexpr std::size_t kMaxMirroredStepBytes = std::size_t{1} << 20;
// The bytes of each text a mirrored record keeps of the service's (the stage, a step's label and
// detail, a warning's stage): past them the text is cut and marked (zo_contracts::text::cut_bytes).
// A step whose key is past them is dropped: a key is not a text to cut.
inline constexpr std::size_t kMaxMirroredTextBytes = 256;
// The service's progress is kept within [0, 1], and taken only once it is this much past the kept
// one (or reaches 1): a creep below it is no change. A step's fraction and a quota reading are kept
// by the same step: one within it of the kept figure (but exactly 0 or 1) is no change.
inline constexpr double kMirroredProgressStep = 1e-3;
// A mirrored record is saved at most once per this however often the service changes it; a change
// kept in between is saved by the next mirror that finds it due, or by any other report of the run.
inline constexpr std::chrono::milliseconds kMirrorSaveEvery{1000};

class RunLog {
 public:
  // The creator's handle covers the whole range 0.0 to 1.0.
  RunLog(files::RunFiles files, std::string run_id, double start = 0.0, double end = 1.0);

  // Opens what the run keeps to record itself (the event file, a temporary sibling of the record
  // for the end), waiting a little for descriptors; the start of a run fails when it cannot.
  zo_contracts::Result<void> hold() const;

  // Progress start + fraction × (end − start) (not clamped). The record takes the stage and keeps
  // the greater progress; the line carries the computed progress.
  zo_contracts::Result<void> event(std::string_view stage, double fraction, zo_contracts::json::Value details) const;
  // The record's progress becomes start + fraction × (end − start) when that is greater and the
  // run still runs; the stage, the steps and the event file stay as they are.
  zo_contracts::Result<void> progress(double fraction) const;
  // A sink that records the shares of this handle's range it hears with `progress`, at most once
  // per `every` and only when the share moved. A failure to record loses that one value.
  static constexpr std::chrono::milliseconds kProgressEvery{250};
  zo_contracts::ProgressSink progress_sink(std::chrono::milliseconds every = kProgressEvery) const;
  // An event for what a step could not do while the run goes on: as `event`, and the record keeps
  // {stage, details} in its `warnings` (within the count and byte bounds of zo_contracts/run.hpp),
  // which a run that succeeds with an object also gives as its result's member "warnings".
  zo_contracts::Result<void> warning(std::string_view stage, double fraction, zo_contracts::json::Value details) const;
  // A line with stage "timing"; the record is not touched.
  zo_contracts::Result<void> timing(zo_contracts::json::Value details) const;
  // A handle for the sub-range a to b of this one (neither clamped nor ordered).
  RunLog scoped(double a, double b) const;

  // Adds a pending step unless one has the key; the list stays sorted by step_order (stable).
  zo_contracts::Result<void> declare_step(std::string_view key, std::string_view label, std::uint32_t total) const;
  // As declare_step, but the step is added done with done = total.
  zo_contracts::Result<void> declare_done_step(std::string_view key, std::string_view label, std::uint32_t total) const;
  // The step becomes active with the detail and the fraction limited to [0, 1]; any other active
  // step becomes pending with its detail and fraction cleared.
  zo_contracts::Result<void> step_active(std::string_view key, std::optional<std::string> detail,
                                         std::optional<double> fraction) const;
  // One unit of the first step with the key finished (failed when !ok); done once done ≥ total.
  zo_contracts::Result<void> step_unit_done(std::string_view key, bool ok) const;

  // The first reading starts the run's quota span, later ones move its end. Stamps are not touched.
  zo_contracts::Result<void> subscription_quota(const zo_contracts::SubscriptionQuota& reading) const;
  // A callable owning a copy of this handle that records each reading and drops any failure.
  std::function<void(const zo_contracts::SubscriptionQuota&)> quota_recorder() const;

  // Takes over a remote run's stage, progress, steps, quota span and the warnings this run does not
  // hold yet (within the warnings' bounds), then appends its event objects in order (the first
  // failure ends it); without a remote record only the events are appended. The service's steps
  // are a set by key (one step a key, whatever the order they come in) and replace the record's:
  // in the studio's order (step_order, then the key), the first kMaxMirroredSteps within
  // kMaxMirroredStepBytes of compact text, the rest dropped. Every text taken is bounded
  // (kMaxMirroredTextBytes), and so is the progress (kMirroredProgressStep).
  // Says whether the local record changed other than in its stamps: what the service restates (in
  // any order), or sends past the bounds, changes nothing here. A record that did not change is not
  // saved; one that did is saved at most once per kMirrorSaveEvery of `at`, the caller's clock.
  zo_contracts::Result<bool> mirror(const std::optional<zo_contracts::RunRecord>& remote,
                                    const std::vector<zo_contracts::json::Value>& events,
                                    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) const;

  // Ends the run: a value → succeeded "completed" with progress 1.0 (an object result takes the
  // record's warnings as "warnings" unless it has that member); an error coded exactly
  // `cancelled` → interrupted "cancelled"; any other error → failed "failed". Called once, last.
  // An end whose record would be past the store's read bound fails instead, with the small error
  // of the refused save (storage_error files::kRecordTooLargeToSave).
  zo_contracts::Result<void> finish(zo_contracts::Result<zo_contracts::json::Value> outcome) const;

  const std::string& run_id() const { return run_id_; }
  const files::RunFiles& files() const { return files_; }
  double range_start() const { return start_; }
  double range_end() const { return end_; }

 private:
  enum class Stamp { yes, no };
  zo_contracts::Result<void> finish_with(const zo_contracts::Result<zo_contracts::json::Value>& outcome) const;
  // How a change is recorded: saved now; kept unsaved (descriptors short); saved as the end, through
  // the held sibling when descriptors are short.
  enum class Save { now, keep, end };
  // The read-change-save of the record; the caller holds the write lock.
  zo_contracts::Result<zo_contracts::RunRecord> update_locked(
      const std::function<void(zo_contracts::RunRecord&)>& change, Stamp stamp, Save save) const;
  // After a save that failed part way: the record held becomes the one `file` holds, or none.
  void forget_unless_read(const std::filesystem::path& file) const noexcept;
  // The event file, opened the first time and kept; the caller holds the write lock.
  zo_contracts::Result<int> events_locked() const;
  zo_contracts::Result<void> update(const std::function<void(zo_contracts::RunRecord&)>& change,
                                    Stamp stamp = Stamp::yes) const;
  // `event`, and with `warning` the record's warning too.
  zo_contracts::Result<void> event_line(std::string_view stage, double fraction, zo_contracts::json::Value details,
                                        bool warning) const;
  // One line of "events.jsonl", on the disk once written unless `flush` is false (the caller
  // flushes the file after its last line); the caller holds the write lock.
  zo_contracts::Result<void> append_locked(zo_contracts::json::Value line, bool flush = true) const;
  // The record changed and stamped, then the line made from it appended, under the write lock and
  // waiting for descriptors; a line tried again does not change the record a second time.
  // With `end`, the finish: the end goes through the held sibling when descriptors are short, and
  // what the run held is let go once the line is written.
  zo_contracts::Result<void> update_and_append(
      const std::function<void(zo_contracts::RunRecord&)>& change,
      const std::function<zo_contracts::Result<zo_contracts::json::Value>(const zo_contracts::RunRecord&)>& line,
      bool end = false) const;

  // The record this run made last (read, or changed and maybe not saved yet); the caller holds the
  // write lock.
  zo_contracts::Result<zo_contracts::RunRecord> current_locked(const std::filesystem::path& file) const;

  struct Held;  // what the run keeps to record itself, shared by its handles
  RunLog(files::RunFiles files, std::string run_id, double start, double end, std::shared_ptr<Held> held);

  files::RunFiles files_;
  std::string run_id_;
  double start_;
  double end_;
  std::shared_ptr<Held> held_;
};

}  // namespace zo_observability
