/*
 * Sends plan and understanding operations on a local project to the cloud service and reads the
 * JSON replies as the records that callers expect. Single operations pack their arguments into a
 * small input record: changing ones go through op_as or call_op, reading ones through read_as,
 * which can answer from the local implementation instead. Planning and comment repair are longer
 * runs handed to run_remote. In the other direction, `answer` carries out a tool request on the
 * local project while a side thread pings the service. Calls that return a Project load it from
 * the local store once the service has succeeded.
 */
#include "zo_workflows/cloud/remote_planner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "zo_basics/ids.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_media/files.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::cloud::client {

using namespace zo_contracts;
using namespace zo_contracts::creative;
using zo_contracts::json::Value;
using zo_editor::project::Editor;
namespace fs = std::filesystem;

namespace {

// The longest the ping thread sleeps at a time. `answer` joins that thread before it returns, so a
// longer sleep would hold back a finished tool's result by as much.
constexpr std::chrono::milliseconds keep_alive_wake{250};

// The inputs of the plan operations.
struct PlanInput {
  Value brief;
  // Keeps its default Value when the caller passes no edited script.
  Value edited_script;
};
ZO_RECORD(PlanInput, ZO_F(brief), ZO_F(edited_script))
ZO_RECORD_DEFINE(PlanInput)

struct RunInput {
  std::string run_id;
};
ZO_RECORD(RunInput, ZO_F(run_id))
ZO_RECORD_DEFINE(RunInput)

struct RestoreInput {
  std::string run_id;
  // The initializer in restore_plan is positional, so the order of these fields is the order of
  // its arguments.
  std::uint32_t version = 0;
  bool with_timeline = false;
};
ZO_RECORD(RestoreInput, ZO_F(run_id), ZO_F(version), ZO_F(with_timeline))
ZO_RECORD_DEFINE(RestoreInput)

struct SwapInput {
  Value choices;
  std::string run_id;
};
ZO_RECORD(SwapInput, ZO_F(choices), ZO_F(run_id))
ZO_RECORD_DEFINE(SwapInput)

struct ManualCandidateInput {
  // add_manual_candidate fills this by position, and the first three fields are all strings:
  // reordering them would still compile but send the values under the wrong names.
  std::string beat_id;
  std::string from;
  std::string run_id;
  std::uint32_t slot = 0;
  std::int64_t source_in_us = 0;
};
ZO_RECORD(ManualCandidateInput, ZO_F(beat_id), ZO_F(from), ZO_F(run_id), ZO_F(slot), ZO_F(source_in_us))
ZO_RECORD_DEFINE(ManualCandidateInput)

struct CommentInput {
  std::string beat_id;
  std::string run_id;
  // Empty when the comment names no slot; add_comment passes it on as it was given.
  std::optional<std::uint32_t> slot;
  std::string text;
};
ZO_RECORD(CommentInput, ZO_F(beat_id), ZO_F(run_id), ZO_F(slot), ZO_F(text))
ZO_RECORD_DEFINE(CommentInput)

struct CommentIdInput {
  // Both fields are strings filled by position, in the reverse of delete_comment's parameter
  // order; keep the two in step.
  std::string comment_id;
  std::string run_id;
};
ZO_RECORD(CommentIdInput, ZO_F(comment_id), ZO_F(run_id))
ZO_RECORD_DEFINE(CommentIdInput)

struct CandidateIdInput {
  // Filled by position too, with three strings in a row whose order differs from the parameters of
  // remove_manual_candidate.
  std::string beat_id;
  std::string candidate_id;
  std::string run_id;
  std::uint32_t slot = 0;
};
ZO_RECORD(CandidateIdInput, ZO_F(beat_id), ZO_F(candidate_id), ZO_F(run_id), ZO_F(slot))
ZO_RECORD_DEFINE(CandidateIdInput)

struct AssetInput {
  std::string asset_id;
};
ZO_RECORD(AssetInput, ZO_F(asset_id))
ZO_RECORD_DEFINE(AssetInput)

Value run_input(std::string_view run_id) { return json::value_of(RunInput{std::string(run_id)}); }

// An op through call_op whose reply is read as T (a record, a list of records or a plain value).
template <class T>
Result<T> op_as(const CloudClient& client, const Editor& store, std::string_view project_id, std::string_view op,
                const Value& input, bool changes) {
  // Filled by the callback below. The dereference at the end relies on call_op having run that
  // callback whenever it reports success; a failure of the call or of the parsing returns earlier.
  std::optional<T> out;
  ZO_TRY(call_op(client, store, project_id, op, input, changes, [&](const Value& reply) -> Result<void> {
    // A caller asking for a plain Value gets the reply unparsed, whatever its shape. restore_plan
    // and delete_plan use this because they need only the success.
    if constexpr (std::is_same_v<T, Value>) {
      out = reply;
    } else {
      out = ZO_TRY(from_json_value<T>(reply));
    }
    return {};
  }));
  return std::move(*out);
}

// A reading op through read_op whose reply is read as T; while a sync of the project runs, `local`
// answers from the local files instead, without waiting for that sync.
template <class T, class Local>
Result<T> read_as(const CloudClient& client, const Editor& store, std::string_view project_id, std::string_view op,
                  const Value& input, Local local) {
  std::optional<T> out;
  const bool asked = ZO_TRY(read_op(client, store, project_id, op, input, [&](const Value& reply) -> Result<void> {
    out = ZO_TRY(from_json_value<T>(reply));
    return {};
  }));
  // With no request made, `out` was never filled, so this return has to come before the
  // dereference.
  if (!asked) return local();
  return std::move(*out);
}

Result<PlanRecord> plan_record(const Value& result) { return from_json_value<PlanRecord>(result); }

}  // namespace

Result<Value> RemotePlanner::answer(const CloudClient& client, std::string_view alive_path, const Editor& store,
                                    const zo_media::FfmpegBackend& media,
                                    std::shared_ptr<zo_search::SearchBackend> search, std::string_view project_id,
                                    const zo_contracts::cloud::ToolRequest& request,
                                    const zo_observability::RunLog& log, std::chrono::milliseconds keep_alive) {
  std::atomic<bool> running{true};
  const std::string path(alive_path);
  // With a keep_alive of 10 s the thread wakes every 250 ms and pings after about 40 wakes; with
  // 100 ms it wakes every 100 ms. Zero or a negative value gives a wake of 1 ms, so the loop still
  // sleeps between its pings.
  const auto wake = std::min(keep_alive_wake, std::max(keep_alive, std::chrono::milliseconds(1)));
  std::optional<std::jthread> pinger;
  try {
    // `client` and `running` are captured by reference, so the thread has to be joined before
    // `answer` returns.
    pinger.emplace([&client, &running, path, keep_alive, wake] {
      // Counting starts now, so a tool that finishes within keep_alive sends no ping at all.
      auto last = std::chrono::steady_clock::now();
      while (running.load()) {
        std::this_thread::sleep_for(wake);
        // The tool may have finished during the sleep; checking again avoids a ping for a request
        // already answered.
        if (!running.load()) break;
        if (std::chrono::steady_clock::now() - last < keep_alive) continue;
        // A failed ping is ignored, one that throws (memory short) too.
        try {
          (void)client.post_value(path, Value::object());
        } catch (const std::exception&) {
        }
        // Taken after the post, whether it succeeded or not: the interval runs from the end of one
        // ping, so a slow or failing service isn't asked again at once.
        last = std::chrono::steady_clock::now();
      }
    });
  } catch (const std::system_error&) {
    // Without a thread the tool is answered all the same, only unpinged.
  }
  // The tool runs on the calling thread; only the pings run beside it.
  Result<Value> result = answer_tool_request(client, store, media, std::move(search), project_id, request, log);
  // This must come before the reset. The loop watches this flag and not the jthread's stop token,
  // so joining first would wait for a thread that never ends. The join also waits for a ping still
  // in progress.
  running.store(false);
  pinger.reset();
  return result;
}

Result<PlanRecord> RemotePlanner::plan(const Editor& store, const zo_media::FfmpegBackend& media,
                                       std::shared_ptr<zo_search::SearchBackend> search, std::string_view project_id,
                                       CreativeBrief brief, std::optional<CreativeScript> edited_script,
                                       const zo_observability::RunLog& log, const ModelStop&) const {
  // Done before the brief is sent; if it fails, no run is started.
  ZO_TRY(refresh_captures(store, media, project_id));
  PlanInput body;
  body.brief = ZO_TRY(to_json_value(brief));
  if (edited_script) body.edited_script = ZO_TRY(to_json_value(*edited_script));
  const Value input = json::value_of(body);
  Value result = ZO_TRY(run_remote(client_, store, media, std::move(search), project_id, "plan", input, log, timing_));
  return plan_record(result);
}

Result<PlanRecord> RemotePlanner::repair_comments(const Editor& store, std::shared_ptr<zo_search::SearchBackend> search,
                                                  std::string_view project_id, std::string_view run_id,
                                                  const zo_observability::RunLog& log, const ModelStop&) const {
  // This method is given no media backend, but run_remote needs one, so a default one is made here
  // and lives until the run ends.
  const zo_media::FfmpegBackend media;
  Value result = ZO_TRY(run_remote(client_, store, media, std::move(search), project_id, "repair_comments",
                                   run_input(run_id), log, timing_));
  return plan_record(result);
}

Result<PlanDetails> RemotePlanner::load_plan(const Editor& store, std::string_view project_id,
                                             std::string_view run_id) const {
  // The fallback lambda refers to the arguments by reference; read_as calls it before returning or
  // not at all, so they are still alive.
  return read_as<PlanDetails>(client_, store, project_id, "load_plan", run_input(run_id),
                              [&] { return backend::LocalPlanner().load_plan(store, project_id, run_id); });
}

Result<std::vector<PlanSummary>> RemotePlanner::list_plans(const Editor& store, std::string_view project_id) const {
  return read_as<std::vector<PlanSummary>>(client_, store, project_id, "list_plans", Value::object(),
                                           [&] { return backend::LocalPlanner().list_plans(store, project_id); });
}

Result<Project> RemotePlanner::restore_plan(const Editor& store, std::string_view project_id, std::string_view run_id,
                                            std::uint32_t version, bool with_timeline) const {
  ZO_TRY(op_as<Value>(client_, store, project_id, "restore_plan",
                      json::value_of(RestoreInput{std::string(run_id), version, with_timeline}), true));
  return store.load(project_id);
}

Result<Project> RemotePlanner::delete_plan(const Editor& store, std::string_view project_id,
                                           std::string_view run_id) const {
  // Both ids name a local folder below: refuse others before anything is sent or built.
  if (!zo_basics::is_plain_id(project_id) || !zo_basics::is_plain_id(run_id))
    return std::unexpected(zo_media::files::invalid_id());
  // The service goes first: if it refuses or can't be reached, the local folder stays untouched.
  // An error in a later step is returned although the service has already deleted the plan.
  ZO_TRY(op_as<Value>(client_, store, project_id, "delete_plan", run_input(run_id), true));
  DataRoot files = ZO_TRY(DataRoot::open(store.root()));
  fs::path folder = ZO_TRY(files.relative(fs::path(files.artifacts()) / std::string(project_id) / "plans" /
                                          std::string(run_id)));
  // Only a folder that is there is removed; a plan without local files leaves nothing behind.
  std::error_code ec;
  // Doesn't follow a symbolic link, so a link at this path counts as present, and remove_all then
  // removes the link and not what it points to.
  const auto status = fs::symlink_status(folder, ec);
  // A missing folder may be reported through `ec` as well; that is no failure, and the exists test
  // below then skips the removal. Other errors, such as a denied permission, are returned.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_error(ec));
  if (fs::exists(status)) {
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  return store.load(project_id);
}

std::vector<StyleInfo> RemotePlanner::list_styles(const fs::path&) const {
  // There is no project here, hence the nullopt. The return type has no place for an error, so a
  // failed call or a reply that isn't an array gives an empty list.
  auto reply = post_op(client_, std::nullopt, "list_styles", Value::object());
  if (!reply || !reply->is_array()) return {};
  std::vector<StyleInfo> styles;
  for (const Value& element : reply->as_array()) {
    auto style = from_json_value<StyleInfo>(element);
    // One malformed style empties the whole list, including the styles already read, so a caller
    // never gets a partial one.
    if (!style) return {};
    styles.push_back(std::move(*style));
  }
  return styles;
}

Result<PlanDetails> RemotePlanner::swap_draft_candidates(const Editor& store, std::string_view project_id,
                                                         std::string_view run_id,
                                                         std::vector<creative::SlotChoice> choices) const {
  // Choices that can't be written as JSON end the call here, before anything is sent.
  const Value input = json::value_of(SwapInput{ZO_TRY(to_json_value(choices)), std::string(run_id)});
  return op_as<PlanDetails>(client_, store, project_id, "swap_draft_candidates", input, true);
}

Result<std::pair<PlanDetails, std::string>> RemotePlanner::add_manual_candidate(
    const Editor& store, std::string_view project_id, std::string_view run_id, std::string_view beat_id,
    std::uint32_t slot, std::string_view from, std::int64_t source_in_us) const {
  const Value input = json::value_of(ManualCandidateInput{std::string(beat_id), std::string(from),
                                                          std::string(run_id), slot, source_in_us});
  // The reply is a pair and not a record, so op_as can't read it and the callback takes it apart
  // itself.
  std::optional<std::pair<PlanDetails, std::string>> out;
  ZO_TRY(call_op(client_, store, project_id, "add_manual_candidate", input, true,
                 [&](const Value& reply) -> Result<void> {
                   // A reply like [{...}, "c9"] passes; [{...}] or [{...}, 9] is refused as
                   // invalid_json. The size test comes first because the next one indexes element
                   // 1.
                   if (!reply.is_array() || reply.as_array().size() != 2 || !reply.as_array()[1].is_string())
                     return std::unexpected(ToolError("invalid_json", "JSON 数据无效")
                                                .with_details("expected [plan details, candidate id]"));
                   PlanDetails details = ZO_TRY(from_json_value<PlanDetails>(reply.as_array()[0]));
                   out.emplace(std::move(details), reply.as_array()[1].as_string());
                   return {};
                 }));
  return std::move(*out);
}

Result<PlanDetails> RemotePlanner::add_comment(const Editor& store, std::string_view project_id,
                                               std::string_view run_id, std::string_view beat_id,
                                               std::optional<std::uint32_t> slot, std::string_view text_) const {
  const Value input =
      json::value_of(CommentInput{std::string(beat_id), std::string(run_id), slot, std::string(text_)});
  return op_as<PlanDetails>(client_, store, project_id, "add_comment", input, true);
}

Result<PlanDetails> RemotePlanner::delete_comment(const Editor& store, std::string_view project_id,
                                                  std::string_view run_id, std::string_view comment_id) const {
  return op_as<PlanDetails>(client_, store, project_id, "delete_comment",
                            json::value_of(CommentIdInput{std::string(comment_id), std::string(run_id)}), true);
}

Result<PlanDetails> RemotePlanner::remove_manual_candidate(const Editor& store, std::string_view project_id,
                                                           std::string_view run_id, std::string_view beat_id,
                                                           std::uint32_t slot, std::string_view candidate_id) const {
  const Value input = json::value_of(
      CandidateIdInput{std::string(beat_id), std::string(candidate_id), std::string(run_id), slot});
  return op_as<PlanDetails>(client_, store, project_id, "remove_manual_candidate", input, true);
}

Result<overview::TripOverview> CloudStore::trip_overview(const Editor& store, const zo_media::FfmpegBackend& backend,
                                                         std::string_view project_id) const {
  // Runs even when the overview then comes from the local files, and a failure here ends the call
  // before either source is asked.
  ZO_TRY(refresh_captures(store, backend, project_id));
  return read_as<overview::TripOverview>(client_, store, project_id, "trip_overview", Value::object(), [&] {
    return zo_workflows::backend::LocalUnderstanding().trip_overview(store, backend, project_id);
  });
}

Result<backend::UnderstandingPanel> CloudStore::panel(const Editor& store, std::string_view project_id,
                                                      std::string_view asset_id) const {
  return read_as<backend::UnderstandingPanel>(
      client_, store, project_id, "understanding_panel", json::value_of(AssetInput{std::string(asset_id)}),
      [&] { return backend::LocalUnderstanding().panel(store, project_id, asset_id); });
}

}  // namespace zo_workflows::cloud::client
