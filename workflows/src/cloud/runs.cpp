/*
 * Operations and long runs are carried out on the service for a local project. A single operation
 * is a sync, a post, a second sync if it changes the project, and then an optional reader of the
 * reply. A long run is started once and then polled: replies are copied into the local run log,
 * requests for local tools are answered, and the loop ends with the service's result, a failure or
 * a passed time limit. Text of the service's run records and events is redacted before it reaches
 * the log, and the events are counted against limits that span the whole run.
 */
#include "zo_workflows/cloud/runs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zo_basics/diagnostic.hpp"
#include "zo_basics/ids.hpp"
#include "zo_basics/process.hpp"
#include "zo_contracts/analysis/request.hpp"
#include "zo_contracts/analysis/summary.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/text.hpp"
#include "zo_media/files.hpp"
#include "zo_observability/files.hpp"
#include "zo_understanding_agent/entry.hpp"
#include "zo_workflows/cloud/remote_planner.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::cloud::client {

using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::json::Value;
using Clock = std::chrono::steady_clock;

namespace {

// The input of an "understand" request.
struct UnderstandInput {
  std::vector<std::string> assets;
  zo_contracts::analysis::AnalysisRequest request;
  // Must hold exactly two numbers, the arguments of RunLog::scoped in that order;
  // understand_answer refuses other lengths.
  std::vector<double> progress;
};
ZO_RECORD(UnderstandInput, ZO_F(assets), ZO_F(request), ZO_F(progress))
ZO_RECORD_DEFINE(UnderstandInput)

// The answer of a "search" request.
struct SearchAnswer {
  Value coverage;
  Value hits;
};
ZO_RECORD(SearchAnswer, ZO_F(coverage), ZO_F(hits))
ZO_RECORD_DEFINE(SearchAnswer)

// The bodies of the operation and run calls.
struct OpBody {
  Value input;
  std::string op;
  // Left unset for operations that belong to no project, such as the status and parameter calls.
  std::optional<std::string> task_id;
};
ZO_RECORD(OpBody, ZO_F(input), ZO_F(op), ZO_F(task_id))
ZO_RECORD_DEFINE(OpBody)

struct RunStart {
  Value input;
  std::string op;
  std::string run_id;
  std::string task_id;
};
ZO_RECORD(RunStart, ZO_F(input), ZO_F(op), ZO_F(run_id), ZO_F(task_id))
ZO_RECORD_DEFINE(RunStart)

struct RunPoll {
  // Both values echo the last reply and start at 0, so the first poll asks from the beginning.
  std::uint64_t offset = 0;
  std::uint64_t updated_ms = 0;
};
ZO_RECORD(RunPoll, ZO_F(offset), ZO_F(updated_ms))
ZO_RECORD_DEFINE(RunPoll)

struct RunAnswer {
  std::string id;
  // A RunDone in JSON form, so a tool's failure travels here as well as its value.
  Value result;
};
ZO_RECORD(RunAnswer, ZO_F(id), ZO_F(result))
ZO_RECORD_DEFINE(RunAnswer)

std::uint64_t whole_ms(Clock::duration d) {
  // Fractions are cut off: 1999 µs gives 1. The duration must not be negative, since the cast to
  // unsigned would turn it into a huge number; callers subtract an earlier time from a later one.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

ToolError bad_input(std::string_view details) {
  return ToolError("invalid_json", "JSON 数据无效").with_details(details);
}

// The compact size of a reply; a value that cannot be written counts as empty.
std::size_t compact_size(const Value& v) {
  auto text = zo_contracts::json::write_value(v);
  return text ? text->size() : 0;
}

Result<Value> search_answer(const zo_editor::project::Editor& store, std::shared_ptr<zo_search::SearchBackend> search,
                            std::string_view project_id, const Value& input) {
  // A query that is not a string is searched as empty text instead of being refused.
  const Value& query = input["query"];
  std::string text = query.is_string() ? query.as_string() : std::string();
  std::optional<zo_contracts::MediaKind> kind;
  // A missing kind and a null one both mean no filter, while a value that is no MediaKind fails
  // the request.
  if (const Value* k = input.find("kind"); k && !k->is_null())
    kind = ZO_TRY(zo_contracts::from_json_value<zo_contracts::MediaKind>(*k));
  zo_contracts::Project project = ZO_TRY(store.load(project_id));
  DataRoot files = ZO_TRY(DataRoot::open(store.root()));
  if (!search) return std::unexpected(ToolError("internal_error", "内部错误").with_details("no search backend"));
  zo_search::SearchResult found = ZO_TRY(search->search(store.root(), project, files, text, kind));
  SearchAnswer answer;
  answer.coverage = ZO_TRY(zo_contracts::to_json_value(found.first));
  answer.hits = ZO_TRY(zo_contracts::to_json_value(found.second));
  return zo_contracts::json::value_of(answer);
}

// A sync inside a run: the files it kept and the paths it refused are named in the run's events,
// under the stage "sync_kept", and in its warnings.
Result<void> sync_in_run(const CloudClient& client, const zo_editor::project::Editor& store,
                         std::string_view project_id, const zo_observability::RunLog& log) {
  // Kept and refused files do not fail the run; they are reported as one warning. Only an error of
  // the sync itself is passed on.
  const SyncOutcome outcome = ZO_TRY(client.sync(store, project_id));
  if (outcome.kept.empty() && outcome.refused.empty()) return {};
  auto listed = [](const std::vector<KeptFile>& files) {
    Value list = Value::array();
    for (const auto& file : files) {
      Value entry = Value::object();
      entry.set("path", file.path);
      entry.set("reason", file.reason);
      entry.set("details", file.details);
      list.push(std::move(entry));
    }
    return list;
  };
  Value details = Value::object();
  details.set("kept", listed(outcome.kept));
  details.set("refused", listed(outcome.refused));
  return log.warning("sync_kept", 0.0, std::move(details));
}

Result<Value> understand_answer(const CloudClient& client, const zo_editor::project::Editor& store,
                                const zo_media::FfmpegBackend& media, std::string_view project_id, const Value& input,
                                const zo_observability::RunLog& log) {
  UnderstandInput in = ZO_TRY(zo_contracts::from_json_value<UnderstandInput>(input));
  // The length is checked before the two elements are indexed below.
  if (in.progress.size() != 2) return std::unexpected(bad_input("progress must hold two numbers"));
  zo_observability::RunLog scoped = log.scoped(in.progress[0], in.progress[1]);
  // The asset list is passed as a present value even when it is empty, so "no assets named"
  // reaches the analysis as an empty selection and not as an absent one.
  zo_contracts::analysis::AnalysisSummary summary = ZO_TRY(zo_understanding_agent::analysis::analyze_selection(
      store, media, project_id, std::optional<std::vector<std::string>>(std::move(in.assets)), in.request, scoped));
  // The sync stands between the analysis and the answer, so files the analysis wrote are synced
  // before the run goes on with its summary.
  ZO_TRY(sync_in_run(client, store, project_id, log));
  return zo_contracts::to_json_value(summary);
}

// Texts are cut here to the limit the run log itself uses; if the two drifted apart, a text
// accepted here could be past the log's limit.
static_assert(kServiceTextBytes == zo_observability::kMaxMirroredTextBytes);

// Every text of a JSON value (keys too) with the secrets redacted.
void redact_texts(Value& v) {
  if (v.is_string()) {
    v = Value(zo_basics::without_secrets(v.as_string()));
  } else if (v.is_array()) {
    for (Value& e : v.as_array()) redact_texts(e);
  } else if (v.is_object()) {
    // A redacted key may differ from the old one, so the object is built anew instead of being
    // edited in place.
    Value kept = Value::object();
    for (auto& [key, member] : v.as_object()) {
      redact_texts(member);
      kept.set(zo_basics::without_secrets(key), std::move(member));
    }
    v = std::move(kept);
  }
}

// What the local run takes of the service's run record, redacted and within the bounds of its
// texts before the run log looks at it (a step's key is redacted, never cut: one past the bound is
// dropped there).
void redact_remote(zo_contracts::RunRecord& r) {
  r.stage = service_text(r.stage, kServiceTextBytes);
  for (auto& step : r.steps) {
    // Two long keys with the same beginning would become one step if they were cut, hence the size
    // test in place of service_text.
    if (step.key.size() <= kServiceTextBytes) step.key = zo_basics::without_secrets(std::move(step.key));
    step.label = service_text(step.label, kServiceTextBytes);
    if (step.detail) step.detail = service_text(*step.detail, kServiceTextBytes);
  }
  for (auto& w : r.warnings) {
    w.stage = service_text(w.stage, kServiceTextBytes);
    redact_texts(w.details);
  }
}

// The service's events a run has appended so far.
struct Appended {
  std::size_t events = 0;
  std::size_t bytes = 0;
  bool dropping = false;
};

// The events that still fit the run's bounds; the first past them becomes one notice.
void bound_events(std::vector<Value>& events, Appended& appended, std::string_view run_id) {
  std::vector<Value> kept;
  for (auto& e : events) {
    // Dropping is final: after the notice no later event is kept, not even one small enough to
    // fit.
    if (appended.dropping) break;
    const std::size_t size = compact_size(e);
    // Reaching a limit exactly is allowed. With a limit of 3 events and 2 counted, the next one is
    // kept and the one after it becomes the notice. The byte limit works the same way on compact
    // sizes.
    if (appended.events + 1 > kMaxMirroredEvents || appended.bytes + size > kMaxMirroredEventBytes) {
      appended.dropping = true;
      Value details = Value::object();
      details.set("max_events", static_cast<std::uint64_t>(kMaxMirroredEvents));
      details.set("max_bytes", static_cast<std::uint64_t>(kMaxMirroredEventBytes));
      Value notice = Value::object();
      notice.set("details", std::move(details));
      notice.set("run_id", std::string(run_id));
      notice.set("stage", "events_dropped");
      // The notice itself is not counted, so a run can hold one event more than the limit.
      kept.push_back(std::move(notice));
      break;
    }
    ++appended.events;
    appended.bytes += size;
    kept.push_back(std::move(e));
  }
  events = std::move(kept);
}

// Appends the reply's events (without "starting" ones) to the local run, within the run's bounds,
// with the reply's run record when it has one (at `at` of the run's clock). Says whether the local
// record changed (RunLog::mirror).
Result<bool> mirror_reply(const zo_observability::RunLog& log, std::optional<zo_contracts::RunRecord> run,
                          std::vector<Value> events, Appended& appended, Clock::time_point at) {
  // These are removed before the counting, so they use up none of the run's limits. An event whose
  // stage is not a string stays.
  std::erase_if(events, [](const Value& e) {
    const Value& stage = e["stage"];
    return stage.is_string() && stage.as_string() == "starting";
  });
  // Events past the limits are dropped first, so no redaction is spent on them; sizes are
  // therefore measured on the text as received.
  bound_events(events, appended, log.run_id());
  if (run) redact_remote(*run);
  for (Value& e : events) redact_texts(e);
  return log.mirror(run, events, at);
}

}  // namespace

Result<Value> post_op(const CloudClient& client, std::optional<std::string_view> project_id, std::string_view op,
                      const Value& input) {
  OpBody body{input, std::string(op), std::nullopt};
  if (project_id) body.task_id = std::string(*project_id);
  return client.post_value("/v1/ops", zo_contracts::json::value_of(body));
}

namespace {

// call_op once its first sync, begun at `start`, has ended.
Result<Value> op_after_sync(const CloudClient& client, const zo_editor::project::Editor& store,
                            std::string_view project_id, std::string_view op, const Value& input, bool changes,
                            const ReplyReader& read, Clock::time_point start) {
  const auto synced = Clock::now();
  Value reply = ZO_TRY(post_op(client, project_id, op, input));
  const auto called = Clock::now();
  // An operation that changes the project is followed by another sync before `read` runs, so a
  // reader that looks at local files finds them synced after the change.
  if (changes) ZO_TRY(client.sync(store, project_id));
  const std::size_t bytes = compact_size(reply);
  // A failing reader fails the whole call, although the operation has already run on the service.
  if (read) ZO_TRY(read(reply));
  const auto end = Clock::now();
  // The three parts add up to the total, apart from rounding. Marks at 0, 30, 130 and 150 ms give
  // sync 30, call 100, sync_after 20 and total 150; the reader's time is part of sync_after.
  zo_basics::diagnostic(
      "[perf] op {} task={} changes={} total_ms={} sync_ms={} call_ms={} sync_after_ms={} answer_bytes={}\n", op,
      project_id, changes ? "true" : "false", whole_ms(end - start), whole_ms(synced - start),
      whole_ms(called - synced), whole_ms(end - called), bytes);
  return reply;
}

}  // namespace

Result<Value> call_op(const CloudClient& client, const zo_editor::project::Editor& store, std::string_view project_id,
                      std::string_view op, const Value& input, bool changes, const ReplyReader& read) {
  // Taken before the sync, so that the logged total covers it.
  const auto start = Clock::now();
  ZO_TRY(client.sync(store, project_id));
  return op_after_sync(client, store, project_id, op, input, changes, read, start);
}

// Returns false when nothing was asked of the service because a sync is already running; the
// caller then has to use the local files. True means `read` has been given the reply, if there is
// a reader.
Result<bool> read_op(const CloudClient& client, const zo_editor::project::Editor& store, std::string_view project_id,
                     std::string_view op, const Value& input, const ReplyReader& read) {
  const auto start = Clock::now();
  auto synced = client.sync_unless_running(store, project_id);
  if (!synced) {
    zo_basics::diagnostic("[sync] task={} op {} reads the local files: a sync of the project is under way\n",
                          project_id, op);
    return false;
  }
  // A sync that did run and failed is an error, unlike the false above.
  ZO_TRY(std::move(*synced));
  ZO_TRY(op_after_sync(client, store, project_id, op, input, false, read, start));
  return true;
}

Result<Value> run_remote(const CloudClient& client, const zo_editor::project::Editor& store,
                         const zo_media::FfmpegBackend& media, std::shared_ptr<zo_search::SearchBackend> search,
                         std::string_view project_id, std::string_view op, const Value& input,
                         const zo_observability::RunLog& log, const RunTiming& timing) {
  const std::string& run_id = log.run_id();
  // The run id becomes part of the request paths below, so it has to be a plain id before any of
  // them is built.
  if (!zo_basics::is_plain_id(run_id)) return std::unexpected(zo_media::files::invalid_id());
  const std::string runs = "/v1/runs/" + run_id;

  // Local files are synced before the start, so the run does not begin on older ones.
  ZO_TRY(sync_in_run(client, store, project_id, log));
  ZO_TRY(client.post_value("/v1/runs", zo_contracts::json::value_of(
                                           RunStart{input, std::string(op), run_id, std::string(project_id)})));

  std::uint64_t offset = 0;
  std::uint64_t updated_ms = 0;
  std::chrono::milliseconds pause = timing.first_pause;
  // A clock given in `timing` drives the overall and silence limits; the sleep at the end of a
  // round still takes real time.
  const auto now = [&] { return timing.now ? timing.now() : Clock::now(); };
  const auto started = now();
  auto last_news = started;
  Appended appended;
  for (;;) {
    Value raw = ZO_TRY(client.post_value(runs + "/poll", zo_contracts::json::value_of(RunPoll{offset, updated_ms})));
    auto reply = ZO_TRY(zo_contracts::from_json_value<zo_contracts::cloud::PollResponse>(raw));
    // The decoded reply holds all that is needed, so the raw copy is freed before a tool request
    // that may take long.
    raw = Value();

    offset = reply.offset;
    // Read here because the record is moved away in the mirroring below.
    if (reply.run) updated_ms = reply.run->updated_ms;
    // News is what changes the local run: its stage, kept progress, kept steps, quota or a kept
    // warning, a tool request, the end. What the service restates (a stamp, its start, a progress
    // below the kept one, steps past the kept ones) is none, and neither are events: they are kept
    // (within their bounds) but cannot hold a run open.
    const bool changed = ZO_TRY(mirror_reply(log, std::move(reply.run), std::move(reply.events), appended, now()));
    const bool news = changed || reply.request || reply.done;

    // This comes after the mirroring, so the last stage and events are in the local log. The
    // closing sync runs for a failed run too, before its error is returned.
    if (reply.done) {
      ZO_TRY(sync_in_run(client, store, project_id, log));
      if (!reply.done->result) return std::unexpected(service_error(std::move(reply.done->result.error())));
      return std::move(reply.done->result);
    }
    if (reply.request) {
      // The outcome is not unwrapped: a local tool that fails sends its error to the service as
      // the answer, and the run goes on. Only failing to encode or post the answer ends it here.
      Result<Value> answered = RemotePlanner::answer(client, runs + "/alive", store, media, search, project_id,
                                                     *reply.request, log, timing.keep_alive);
      const RunAnswer body{reply.request->id,
                           ZO_TRY(zo_contracts::to_json_value(zo_contracts::cloud::RunDone{std::move(answered)}))};
      ZO_TRY(client.post_value(runs + "/answer", zo_contracts::json::value_of(body)));
    }
    // The time is read after the tool request has been answered, so that work counts towards the
    // overall limit. It does not count as silence, because a request is news and resets last_news
    // to this moment.
    const auto at = now();
    // This limit holds however much news arrives.
    if (at - started >= timing.overall)
      return std::unexpected(ToolError("cloud_unavailable", "云端运行超过了最长时间").with_details(fmt::format(
          "{} ran for {} s (at most {} s)", zo_basics::without_secrets(client.base()), whole_ms(at - started) / 1000,
          std::chrono::duration_cast<std::chrono::seconds>(timing.overall).count())));
    if (news) {
      pause = timing.first_pause;
      last_news = at;
    }
    const auto quiet = at - last_news;
    if (quiet >= timing.silence)
      return std::unexpected(ToolError("cloud_unavailable", "云端服务长时间没有新进展").with_details(fmt::format(
          "{} sent nothing new for {} s (at most {} s)", zo_basics::without_secrets(client.base()), whole_ms(quiet) / 1000,
          std::chrono::duration_cast<std::chrono::seconds>(timing.silence).count())));
    // Every next poll waits at least the first pause; after nothing new, a little longer each time.
    if (timing.on_pause) timing.on_pause(pause);
    std::this_thread::sleep_for(pause);
    // With a first pause of 500 ms and a maximum of 3 s, quiet rounds sleep 500, 1000, 2000, 3000
    // and 3000 ms, and news returns to 500. The inner max keeps a maximum below the first pause
    // from shortening it.
    if (!news) pause = std::min(pause * 2, std::max(timing.max_pause, timing.first_pause));
  }
}

Result<Value> answer_tool_request(const CloudClient& client, const zo_editor::project::Editor& store,
                                  const zo_media::FfmpegBackend& media,
                                  std::shared_ptr<zo_search::SearchBackend> search, std::string_view project_id,
                                  const zo_contracts::cloud::ToolRequest& request,
                                  const zo_observability::RunLog& log) {
  // The tool name alone decides. Search works on local data without the client or the log, while
  // understanding needs both for its sync and progress. An unknown name gives an error that
  // carries the name.
  if (request.tool == "search") return search_answer(store, std::move(search), project_id, request.input);
  if (request.tool == "understand") return understand_answer(client, store, media, project_id, request.input, log);
  return std::unexpected(ToolError("cloud_error", "云端请求了未知的本机工具").with_details(request.tool));
}

Result<void> refresh_captures(const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& media,
                              std::string_view project_id) {
  // The project is loaded afresh, so the assets are those stored now. The readings are not
  // returned; callers learn only whether the refresh succeeded.
  zo_contracts::Project project = ZO_TRY(store.load(project_id));
  DataRoot files = ZO_TRY(DataRoot::open(store.root()));
  // The cache keeps whatever could be read; a reading that failed fails the refresh.
  ZO_TRY(media.captures(files, std::string(project_id), project.assets));
  return {};
}

}  // namespace zo_workflows::cloud::client
