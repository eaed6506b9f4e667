#include "zo_observability/run_log.hpp"

#include "zo_basics/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "zo_basics/clock.hpp"
#include "zo_basics/resource_wait.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/text.hpp"

namespace zo_observability {
namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::RunRecord;
using zo_contracts::RunStatus;
using zo_contracts::RunStep;
using zo_contracts::StepState;
using zo_contracts::ToolError;

namespace {

// Objects built in code may hold their members in any order; the event log wants every level
// sorted by key.
void sort_keys(json::Value& v) {
  if (v.is_object()) {
    json::normalize_object(v.as_object());
    for (auto& [key, member] : v.as_object()) sort_keys(member);
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) sort_keys(e);
  }
}

std::size_t compact_bytes(const zo_contracts::RunWarning& w) {
  const auto text = zo_contracts::to_json(w);
  return text ? text->size() : 0;
}

// Adds a warning to the record within the warnings' bounds (count, bytes of each, bytes of all);
// with `once`, not when the record holds it already.
void keep_warning(RunRecord& r, zo_contracts::RunWarning w, bool once) {
  if (r.warnings.size() >= zo_contracts::kRunMaxWarnings) return;
  if (const std::size_t bytes = compact_bytes(w); bytes > zo_contracts::kRunMaxWarningBytes) {
    w.details = json::object_of({{"bytes", static_cast<std::uint64_t>(bytes)},
                                 {"max_bytes", static_cast<std::uint64_t>(zo_contracts::kRunMaxWarningBytes)}});
    if (compact_bytes(w) > zo_contracts::kRunMaxWarningBytes) return;  // the stage alone is past it
  }
  if (once && std::find(r.warnings.begin(), r.warnings.end(), w) != r.warnings.end()) return;
  std::size_t held = 0;
  for (const auto& kept : r.warnings) held += compact_bytes(kept);
  if (held + compact_bytes(w) > zo_contracts::kRunMaxWarningsBytes) return;
  r.warnings.push_back(std::move(w));
}

std::uint64_t elapsed(std::uint64_t now, std::uint64_t started) { return now >= started ? now - started : 0; }

void stamp_now(RunRecord& r) {
  r.updated_ms = zo_basics::run_end_ms(r.started_ms);
  r.elapsed_ms = elapsed(r.updated_ms, r.started_ms);
}

// What a progress sink of a run has recorded: the last share and when.
struct SinkState {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> at;
  double share = 0.0;
};

void sort_steps(std::vector<RunStep>& steps) {
  std::stable_sort(steps.begin(), steps.end(),
                   [](const RunStep& a, const RunStep& b) { return step_order(a.key) < step_order(b.key); });
}

void add_step(RunRecord& r, std::string_view key, std::string_view label, std::uint32_t total, bool done) {
  for (const RunStep& s : r.steps)
    if (s.key == key) return;
  RunStep step;
  step.key = std::string(key);
  step.label = std::string(label);
  step.state = done ? StepState::done : StepState::pending;
  step.done = done ? total : 0;
  step.total = total;
  r.steps.push_back(std::move(step));
  sort_steps(r.steps);
}

// A step of the service within the text bounds; none when its key is past them.
std::optional<RunStep> bounded_step(const RunStep& step) {
  if (step.key.size() > kMaxMirroredTextBytes) return std::nullopt;
  RunStep kept = step;
  kept.label = zo_contracts::text::cut_bytes(step.label, kMaxMirroredTextBytes);
  if (kept.detail) kept.detail = zo_contracts::text::cut_bytes(*kept.detail, kMaxMirroredTextBytes);
  if (kept.fraction) {
    if (std::isnan(*kept.fraction)) kept.fraction.reset();
    else kept.fraction = std::clamp(*kept.fraction, 0.0, 1.0);
  }
  return kept;
}

std::string compact_text(const RunStep& step) {
  auto text = zo_contracts::to_json(step);
  return text ? std::move(*text) : std::string();
}

// The service's steps as a set by key: one step a key (of two with one key, the one whose compact
// text is less, so the order they came in never matters), in the studio's order (rank, then key),
// the first kMaxMirroredSteps within kMaxMirroredStepBytes.
std::vector<RunStep> mirrored_steps(const std::vector<RunStep>& listed) {
  std::vector<RunStep> candidates;
  for (const RunStep& step : listed)
    if (auto kept = bounded_step(step)) candidates.push_back(std::move(*kept));
  std::vector<std::pair<int, std::size_t>> order;  // rank and index
  order.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) order.emplace_back(step_order(candidates[i].key), i);
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return candidates[a.second].key < candidates[b.second].key;
  });
  std::vector<RunStep> steps;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < order.size();) {
    // The run of steps with this key; the least of them by its text.
    std::size_t end = i + 1;
    while (end < order.size() && candidates[order[end].second].key == candidates[order[i].second].key) ++end;
    std::size_t chosen = order[i].second;
    std::string text = compact_text(candidates[chosen]);
    for (std::size_t k = i + 1; k < end; ++k) {
      std::string other = compact_text(candidates[order[k].second]);
      if (other < text) {
        chosen = order[k].second;
        text = std::move(other);
      }
    }
    i = end;
    if (steps.size() == kMaxMirroredSteps || bytes + text.size() > kMaxMirroredStepBytes) break;
    bytes += text.size();
    steps.push_back(std::move(candidates[chosen]));
  }
  return steps;
}

// The service's progress as the record keeps it: within [0, 1], and only a move of at least the
// step (or to 1) past the kept one.
double mirrored_progress(double kept, double remote) {
  if (std::isnan(remote)) return kept;
  remote = std::clamp(remote, 0.0, 1.0);
  if (std::isnan(kept)) return remote;
  if (remote >= kept + kMirroredProgressStep || (remote == 1.0 && kept < 1.0)) return remote;
  return kept;
}

// A figure of the service (a step's fraction, a quota reading) as the record keeps it: the kept one
// while the service's lies within the progress step of it, so that a drift is no change. Absent,
// not a number or exactly 0 or 1 is taken as it is.
std::optional<double> mirrored_figure(const std::optional<double>& kept, const std::optional<double>& remote) {
  if (!kept || !remote || std::isnan(*kept) || std::isnan(*remote) || *remote == 0.0 || *remote == 1.0) return remote;
  return std::abs(*remote - *kept) < kMirroredProgressStep ? kept : remote;
}

zo_contracts::SubscriptionQuota mirrored_quota(const zo_contracts::SubscriptionQuota& kept,
                                               const zo_contracts::SubscriptionQuota& remote) {
  return {mirrored_figure(kept.five_hour, remote.five_hour), mirrored_figure(kept.seven_day, remote.seven_day)};
}

// The record takes over what it keeps of a remote run; says whether that changed it.
bool take_over(RunRecord& r, const RunRecord& remote, const std::vector<RunStep>& steps) {
  const RunRecord before = r;
  r.stage = zo_contracts::text::cut_bytes(remote.stage, kMaxMirroredTextBytes);
  r.progress = mirrored_progress(r.progress, remote.progress);
  r.steps = steps;
  for (RunStep& step : r.steps) {
    auto kept = std::find_if(before.steps.begin(), before.steps.end(), [&](const RunStep& s) { return s.key == step.key; });
    if (kept != before.steps.end()) step.fraction = mirrored_figure(kept->fraction, step.fraction);
  }
  if (remote.subscription_quota) {
    zo_contracts::SubscriptionQuotaSpan span = *remote.subscription_quota;
    if (before.subscription_quota) {
      span.start = mirrored_quota(before.subscription_quota->start, span.start);
      span.end = mirrored_quota(before.subscription_quota->end, span.end);
    }
    r.subscription_quota = span;
  }
  // The remote run's warnings join this run's own, each once.
  for (zo_contracts::RunWarning w : remote.warnings) {
    w.stage = zo_contracts::text::cut_bytes(w.stage, kMaxMirroredTextBytes);
    keep_warning(r, std::move(w), true);
  }
  return !(r == before);
}

}  // namespace

int step_order(std::string_view key) {
  static constexpr std::string_view ranked[] = {"reused", "temporal",      "quality", "audio",    "shake",
                                                "person", "person_groups", "visual",  "planning", "saving"};
  for (std::size_t i = 0; i < std::size(ranked); ++i)
    if (ranked[i] == key) return static_cast<int>(i);
  return 100;
}

// A record moves without allocating: what the run holds is replaced whole or not at all.
static_assert(std::is_nothrow_move_assignable_v<RunRecord> && std::is_nothrow_move_constructible_v<RunRecord>);

// What a run keeps to record itself; used under the run store's write lock.
struct RunLog::Held {
  int events = -1;  // "events.jsonl", open from the first line to the end
  // The record as the run made it last; `unsaved` while it holds changes that a shortage of
  // descriptors kept from the file.
  std::optional<RunRecord> record;
  bool unsaved = false;
  std::optional<zo_basics::AtomicFile> spare;  // the end's temporary sibling of the record (hold)
  // When a mirror last saved the record, on the mirror's clock.
  std::optional<std::chrono::steady_clock::time_point> mirror_saved;

  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }
  // At the end: the event file closed, the spare removed.
  void release() {
    if (events >= 0) ::close(std::exchange(events, -1));
    spare.reset();
  }
};

RunLog::RunLog(files::RunFiles files, std::string run_id, double start, double end)
    : RunLog(std::move(files), std::move(run_id), start, end, std::make_shared<Held>()) {}

RunLog::RunLog(files::RunFiles files, std::string run_id, double start, double end, std::shared_ptr<Held> held)
    : files_(std::move(files)), run_id_(std::move(run_id)), start_(start), end_(end), held_(std::move(held)) {}

Result<RunRecord> RunLog::current_locked(const fs::path& file) const {
  // Changes not saved yet are newer than the file.
  if (held_->unsaved && held_->record) return *held_->record;
  auto read = files_.read_run_file(file);
  if (read) {
    RunRecord kept = *read;  // memory short here leaves the record held as it was
    held_->record = std::move(kept);
    return std::move(*read);
  }
  if (held_->record && zo_contracts::resource_shortage(read.error())) return *held_->record;
  return std::unexpected(std::move(read).error());
}

void RunLog::forget_unless_read(const fs::path& file) const noexcept {
  held_->unsaved = false;
  try {
    if (auto read = files_.read_run_file(file)) {
      RunRecord kept = *read;
      held_->record = std::move(kept);
      return;
    }
  } catch (...) {
  }
  held_->record.reset();
}

Result<RunRecord> RunLog::update_locked(const std::function<void(RunRecord&)>& change, Stamp stamp,
                                        Save save) const {
  fs::path file = ZO_TRY(files_.run_file(run_id_));
  RunRecord record = ZO_TRY(current_locked(file));
  change(record);
  if (stamp == Stamp::yes) stamp_now(record);
  // The copy the run holds, made before anything is saved: memory short up to the save changes
  // nothing, and once saved the copy is swapped in whole, so the record held never differs from
  // the one saved (a shortage of descriptors later would save it over the newer file).
  RunRecord kept = record;
  if (save != Save::keep) {
    Result<void> saved;
    try {
      saved = files_.save_run(record);
    } catch (...) {
      // Memory short part way through the save: the file holds either record. The one held
      // becomes what the file holds (none when it cannot be read), so that nothing older is ever
      // saved over it.
      forget_unless_read(file);
      throw;
    }
    // The end, short of descriptors, goes through the sibling made for it (taken once its text is
    // made, so that memory short for the text keeps it for the next try).
    if (!saved && save == Save::end && held_->spare && zo_contracts::resource_shortage(saved.error())) {
      const std::string text = ZO_TRY(zo_contracts::to_json_pretty(record));
      zo_basics::AtomicFile spare = std::move(*held_->spare);
      held_->spare.reset();
      saved = spare.write(text);
      if (saved) saved = spare.commit();
    }
    if (!saved) return std::unexpected(saved.error());
  }
  held_->record = std::move(kept);
  held_->unsaved = save == Save::keep;
  return record;
}

Result<void> RunLog::update(const std::function<void(RunRecord&)>& change, Stamp stamp) const {
  auto saved = zo_basics::retry_while_short([&]() -> Result<void> {
    auto lock = files_.lock_writes();
    ZO_TRY(update_locked(change, stamp, Save::now));
    return {};
  });
  if (saved || !zo_contracts::resource_shortage(saved.error())) return saved;
  // Descriptors did not come back: the change is kept for the next save, the run goes on.
  auto lock = files_.lock_writes();
  ZO_TRY(update_locked(change, stamp, Save::keep));
  return {};
}

Result<void> RunLog::hold() const {
  return zo_basics::retry_while_short([&]() -> Result<void> {
    auto lock = files_.lock_writes();
    fs::path file = ZO_TRY(files_.run_file(run_id_));
    ZO_TRY(events_locked());
    if (!held_->spare)
      held_->spare.emplace(ZO_TRY(zo_basics::AtomicFile::create(file, zo_basics::Sync::data, files_.root())));
    return {};
  });
}

Result<int> RunLog::events_locked() const {
  fs::path file = ZO_TRY(files_.run_file(run_id_));
  fs::path events = file.parent_path() / "events.jsonl";
  if (held_->events >= 0) {
    // Still the file under the name (neither removed nor replaced, by a link say): no descriptor is
    // needed to know it. Else it is let go and the name opened afresh, through the checks.
    struct stat held {}, named {};
    if (::fstat(held_->events, &held) == 0 && ::lstat(events.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return held_->events;
    ::close(std::exchange(held_->events, -1));
  }
  ZO_TRY(files_.relative(events));
  ZO_TRY(zo_basics::create_folders(events.parent_path(), files_.root()));
  struct stat before {};
  const bool made = ::lstat(events.c_str(), &before) != 0;
  int fd = ::open(events.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(
        zo_basics::file_io_error(events, std::error_code(errno, std::system_category()), files_.root()));
  held_->events = fd;
  // A new file's name is as durable as its lines.
  if (made) ZO_TRY(zo_basics::sync_folder(events.parent_path(), files_.root()));
  return fd;
}

Result<void> RunLog::append_locked(json::Value line, bool flush) const {
  sort_keys(line);
  auto text = json::write_value(line);
  if (!text) return std::unexpected(zo_contracts::json_error(text.error()));
  text->push_back('\n');

  const int fd = ZO_TRY(events_locked());
  std::string_view left = *text;
  std::error_code failure;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = std::error_code(errno, std::system_category());
      break;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  // On the disk as the record it goes with is.
  if (!failure && flush && ::fdatasync(fd) != 0) failure = std::error_code(errno, std::system_category());
  if (failure) {
    fs::path events = ZO_TRY(files_.run_file(run_id_)).parent_path() / "events.jsonl";
    return std::unexpected(zo_basics::file_io_error(events, failure, files_.root()));
  }
  return {};
}

Result<void> RunLog::event(std::string_view stage, double fraction, json::Value details) const {
  return event_line(stage, fraction, std::move(details), false);
}

Result<void> RunLog::warning(std::string_view stage, double fraction, json::Value details) const {
  return event_line(stage, fraction, std::move(details), true);
}

Result<void> RunLog::update_and_append(const std::function<void(RunRecord&)>& change,
                                       const std::function<Result<json::Value>(const RunRecord&)>& line,
                                       bool end) const {
  std::optional<RunRecord> record;
  auto done = zo_basics::retry_while_short([&]() -> Result<void> {
    auto lock = files_.lock_writes();
    if (!record) record = ZO_TRY(update_locked(change, Stamp::yes, end ? Save::end : Save::now));
    ZO_TRY(append_locked(ZO_TRY(line(*record))));
    if (end) held_->release();
    return {};
  });
  if (done || end || !zo_contracts::resource_shortage(done.error())) return done;
  // Descriptors did not come back: the record's change is kept for the next save and the line,
  // into the event file held open, still written.
  auto lock = files_.lock_writes();
  if (!record) record = ZO_TRY(update_locked(change, Stamp::yes, Save::keep));
  return append_locked(ZO_TRY(line(*record)));
}

Result<void> RunLog::event_line(std::string_view stage, double fraction, json::Value details, bool warning) const {
  const double progress = start_ + fraction * (end_ - start_);
  return update_and_append(
      [&](RunRecord& r) {
        r.stage = std::string(stage);
        r.progress = std::fmax(r.progress, progress);  // a NaN on either side is ignored
        if (warning) keep_warning(r, {std::string(stage), details}, false);
      },
      [&](const RunRecord& r) -> Result<json::Value> {
        return json::object_of({{"details", details},
                                {"progress", progress},
                                {"run_id", run_id_},
                                {"stage", stage},
                                {"task_id", r.task_id},
                                {"time_ms", r.updated_ms}});
      });
}

Result<void> RunLog::progress(double fraction) const {
  const double progress = start_ + fraction * (end_ - start_);
  auto lock = files_.lock_writes();
  fs::path file = ZO_TRY(files_.run_file(run_id_));
  RunRecord record = ZO_TRY(current_locked(file));
  if (record.status != RunStatus::running || !(progress > record.progress)) return {};
  auto change = [progress](RunRecord& r) { r.progress = progress; };
  auto saved = update_locked(change, Stamp::yes, Save::now);
  // Not waited for: kept for the next save, which the next value would replace anyway.
  if (!saved && zo_contracts::resource_shortage(saved.error())) saved = update_locked(change, Stamp::yes, Save::keep);
  if (!saved) return std::unexpected(std::move(saved).error());
  return {};
}

zo_contracts::ProgressSink RunLog::progress_sink(std::chrono::milliseconds every) const {
  auto state = std::make_shared<SinkState>();
  return zo_contracts::ProgressSink([log = *this, state, every](double share) {
    {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(state->mutex);
      if (!(share > state->share) || (state->at && now - *state->at < every)) return;
      state->share = share;
      state->at = now;
    }
    (void)log.progress(share);
  });
}

Result<void> RunLog::timing(json::Value details) const {
  json::Value line = json::object_of(
      {{"details", std::move(details)}, {"run_id", run_id_}, {"stage", "timing"}, {"time_ms", zo_basics::now_ms()}});
  return zo_basics::retry_while_short([&] {
    auto lock = files_.lock_writes();
    return append_locked(line);
  });
}

RunLog RunLog::scoped(double a, double b) const {
  const double span = end_ - start_;
  return RunLog(files_, run_id_, start_ + a * span, start_ + b * span, held_);
}

Result<void> RunLog::declare_step(std::string_view key, std::string_view label, std::uint32_t total) const {
  return update([&](RunRecord& r) { add_step(r, key, label, total, false); });
}

Result<void> RunLog::declare_done_step(std::string_view key, std::string_view label, std::uint32_t total) const {
  return update([&](RunRecord& r) { add_step(r, key, label, total, true); });
}

Result<void> RunLog::step_active(std::string_view key, std::optional<std::string> detail,
                                 std::optional<double> fraction) const {
  if (fraction) fraction = std::clamp(*fraction, 0.0, 1.0);
  return update([&](RunRecord& r) {
    for (RunStep& s : r.steps) {
      if (s.key == key) {
        s.state = StepState::active;
        s.detail = detail;
        s.fraction = fraction;
      } else if (s.state == StepState::active) {
        s.state = StepState::pending;
        s.detail.reset();
        s.fraction.reset();
      }
    }
  });
}

Result<void> RunLog::step_unit_done(std::string_view key, bool ok) const {
  return update([&](RunRecord& r) {
    auto it = std::find_if(r.steps.begin(), r.steps.end(), [&](const RunStep& s) { return s.key == key; });
    if (it == r.steps.end()) return;
    it->done += 1;
    if (!ok) it->failed += 1;
    it->detail.reset();
    it->fraction.reset();
    if (it->done >= it->total) it->state = StepState::done;
    else if (it->state == StepState::active) it->state = StepState::pending;
  });
}

Result<void> RunLog::subscription_quota(const zo_contracts::SubscriptionQuota& reading) const {
  return update(
      [&](RunRecord& r) {
        if (r.subscription_quota) r.subscription_quota->end = reading;
        else r.subscription_quota = zo_contracts::SubscriptionQuotaSpan{reading, reading};
      },
      Stamp::no);
}

std::function<void(const zo_contracts::SubscriptionQuota&)> RunLog::quota_recorder() const {
  return [log = *this](const zo_contracts::SubscriptionQuota& reading) { (void)log.subscription_quota(reading); };
}

Result<bool> RunLog::mirror(const std::optional<RunRecord>& remote, const std::vector<json::Value>& events,
                            std::chrono::steady_clock::time_point at) const {
  const std::vector<RunStep> steps = remote ? mirrored_steps(remote->steps) : std::vector<RunStep>{};
  bool changed = false;
  // With `keep`, the change is kept for a later save whatever is due (descriptors did not come back).
  auto record_locked = [&](bool keep) -> Result<void> {
    if (!remote && !held_->unsaved) return {};  // only events: the record is not read
    fs::path file = ZO_TRY(files_.run_file(run_id_));
    RunRecord record = ZO_TRY(current_locked(file));
    changed = remote && take_over(record, *remote, steps);
    const bool due = !held_->mirror_saved || at - *held_->mirror_saved >= kMirrorSaveEvery;
    // Nothing new, and nothing kept unsaved that is due: the file holds what it should.
    if (!changed && (!held_->unsaved || !due || keep)) return {};
    auto replace = [&](RunRecord& r) { r = record; };
    const bool save = due && !keep;
    ZO_TRY(update_locked(replace, changed ? Stamp::yes : Stamp::no, save ? Save::now : Save::keep));
    if (save) held_->mirror_saved = at;
    return {};
  };
  auto updated = zo_basics::retry_while_short([&]() -> Result<void> {
    auto lock = files_.lock_writes();
    return record_locked(false);
  });
  if (!updated && zo_contracts::resource_shortage(updated.error())) {
    auto lock = files_.lock_writes();
    updated = record_locked(true);
  }
  if (!updated) return std::unexpected(updated.error());
  if (events.empty()) return changed;
  // The lines of one mirror go to the disk together: one flush after the last.
  std::size_t next = 0;
  auto appended = zo_basics::retry_while_short([&]() -> Result<void> {
    auto lock = files_.lock_writes();
    for (; next < events.size(); ++next) ZO_TRY(append_locked(events[next], false));
    const int fd = ZO_TRY(events_locked());
    if (::fdatasync(fd) != 0) {
      fs::path file = ZO_TRY(files_.run_file(run_id_)).parent_path() / "events.jsonl";
      return std::unexpected(
          zo_basics::file_io_error(file, std::error_code(errno, std::system_category()), files_.root()));
    }
    return {};
  });
  if (!appended) return std::unexpected(appended.error());
  return changed;
}

Result<void> RunLog::finish(Result<json::Value> outcome) const {
  auto ended = finish_with(outcome);
  if (ended || ended.error().code != "storage_error" || ended.error().message != files::kRecordTooLargeToSave)
    return ended;
  // An end the record cannot hold and be read back (a result or error past its bound): the run
  // fails with why, its result or error left out.
  return finish_with(std::unexpected(std::move(ended).error()));
}

Result<void> RunLog::finish_with(const Result<json::Value>& outcome) const {
  return update_and_append(
      [&](RunRecord& r) {
        if (outcome) {
          r.status = RunStatus::succeeded;
          r.stage = "completed";
          r.progress = 1.0;
          r.result = *outcome;
          if (!r.warnings.empty() && r.result->is_object() && !r.result->find("warnings")) {
            auto warnings = zo_contracts::to_json_value(r.warnings);
            if (warnings) r.result->set("warnings", std::move(*warnings));
          }
        } else {
          const bool cancelled = outcome.error().code == "cancelled";
          r.status = cancelled ? RunStatus::interrupted : RunStatus::failed;
          r.stage = cancelled ? "cancelled" : "failed";
          r.error = outcome.error();
        }
      },
      [&](const RunRecord& r) -> Result<json::Value> {
        json::Value error_value;
        if (!outcome) error_value = ZO_TRY(zo_contracts::to_json_value(outcome.error()));
        return json::object_of({{"elapsed_ms", r.elapsed_ms},
                                {"error", std::move(error_value)},
                                {"stage", r.stage},
                                {"time_ms", r.updated_ms}});
      },
      true);
}

}  // namespace zo_observability
