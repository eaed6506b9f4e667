/*
 * Review work is handed to hosted operations here and their answers are decoded back into local
 * types. Both reviewer calls gather their plan documents as JSON, post one operation through
 * post_op and turn the reply into a PlanReview; the rules call syncs the project first, while the
 * model call uploads the frames of judged cuts. The analysis parameters are fetched once and then
 * kept: a mutex, a flight flag and a condition variable let concurrent callers share one request.
 * Steps that can fail run in order, and the first failure ends the call.
 */
#include "zo_workflows/cloud/remote_review.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/caller.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"
#include "zo_editor/project.hpp"
#include "zo_workflows/cloud/runs.hpp"
#include "zo_workflows/review_frames/frames.hpp"

namespace zo_workflows::cloud::client {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using zo_contracts::from_json_value;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::RunRecord;
using zo_contracts::to_json_value;
using zo_contracts::ToolError;
using zo_contracts::bgm::BriefBgm;
using zo_contracts::creative::CreativeScript;
using zo_contracts::creative::PlanReview;
using zo_contracts::creative::ScriptFill;

namespace {

ToolError frames_folder_invalid() { return ToolError("invalid_path", "审片画面的位置无效"); }

// The plan's run id: the name of the folder that holds the review-frames folder.
Result<std::string> plan_run_id(const fs::path& frames_folder) {
  // A trailing slash leaves the path without a file name, so it is dropped before the parent is
  // taken: "plans/r1/frames/" and "plans/r1/frames" both give "r1".
  fs::path folder = frames_folder;
  if (!folder.has_filename()) folder = folder.parent_path();
  const fs::path plan = folder.parent_path();
  if (plan.empty() || !plan.has_filename()) return std::unexpected(frames_folder_invalid());
  std::string name = plan.filename().string();
  if (!zo_contracts::text::valid_utf8(name) || !zo_basics::is_plain_id(name)) return std::unexpected(frames_folder_invalid());
  return name;
}

// The references of a cut's frames that lie in the project's own artifact folder; the others are
// left out.
std::vector<std::string> frame_references(const DataRoot& data, std::string_view project_id,
                                          const std::vector<fs::path>& paths) {
  // Paths are compared in their reference form, below the artifacts folder, so frames of another
  // project do not pass.
  const fs::path own = fs::path(data.artifacts()) / std::string(project_id);
  std::vector<std::string> out;
  for (const fs::path& path : paths) {
    auto reference = data.artifact_reference(path);
    if (!reference || !zo_basics::path_starts_with(fs::path(*reference), own)) continue;
    out.push_back(std::move(*reference));
  }
  return out;
}

// The reference serves twice: it finds the local file and it names the upload. The same string
// stands in the cut lists of the model input, which ties a listed frame to its uploaded bytes.
Result<void> upload_frame(const CloudClient& client, const DataRoot& data, std::string_view project_id,
                          const std::string& reference) {
  const fs::path file = ZO_TRY(data.relative(fs::path(reference)));
  const std::string bytes = ZO_TRY(zo_basics::read_file(file));
  return client.upload(fmt::format("/v1/tasks/{}/frames", project_id), reference, bytes);
}

// The inputs of the hosted review operations; the plan documents in their JSON form.
struct RulesInput {
  json::Value captured;  // asset id → capture time in seconds
  json::Value fill;
  json::Value script;
  json::Value song;
  std::optional<std::int64_t> target_us;
};
ZO_RECORD(RulesInput, ZO_F(captured), ZO_F(fill), ZO_F(script), ZO_F(song), ZO_F(target_us))
ZO_RECORD_DEFINE(RulesInput)

struct SentCut {
  // The order of these fields matters: model() fills the struct by position, and `after` and
  // `before` have the same type, so a swap would still compile and exchange the two lists.
  std::vector<std::string> after;
  std::vector<std::string> before;
  bool complete = false;
  std::uint64_t index = 0;
};
ZO_RECORD(SentCut, ZO_F(after), ZO_F(before), ZO_F(complete), ZO_F(index))
ZO_RECORD_DEFINE(SentCut)

struct ModelInput {
  std::vector<SentCut> cuts;
  json::Value fill;
  std::optional<std::string> log_run;
  json::Value review;
  std::string run_id;
  json::Value script;
  std::optional<std::int64_t> target_us;
};
ZO_RECORD(ModelInput, ZO_F(cuts), ZO_F(fill), ZO_F(log_run), ZO_F(review), ZO_F(run_id), ZO_F(script),
          ZO_F(target_us))
ZO_RECORD_DEFINE(ModelInput)

}  // namespace

Result<PlanReview> RemoteReviewer::rules(const Project& project, const DataRoot& data,
                                         std::optional<std::int64_t> target_duration_us,
                                         std::optional<review::ScriptAndFill> plan, const review::CaptureTimes& capture,
                                         const BriefBgm* music) const {
  const auto store = ZO_TRY(zo_editor::project::Editor::make(data.root()));
  // The sync comes before the post, and a failed sync ends the call with nothing posted.
  ZO_TRY(client_.sync(store, project.id));

  // Filled by position. `captured` starts as an object, so a plan without capture times still
  // sends an object; fill, script and song keep their default value when there is no plan or
  // music.
  RulesInput input{json::Value::object(), {}, {}, {}, target_duration_us};
  for (const auto& [asset_id, seconds] : capture) input.captured.set(asset_id, seconds);
  if (plan) input.fill = ZO_TRY(to_json_value(plan->fill));
  if (plan) input.script = ZO_TRY(to_json_value(plan->script));
  if (music) input.song = ZO_TRY(to_json_value(*music));

  const json::Value reply = ZO_TRY(post_op(client_, project.id, "review_rules", json::value_of(input)));
  return from_json_value<PlanReview>(reply);
}

// `review` is both input and output: its present state is sent, then the reviewed one takes its
// place.
Result<void> RemoteReviewer::model(const fs::path&, const Project& project, const DataRoot& data,
                                   const CreativeScript& script, const ScriptFill& fill,
                                   std::optional<std::int64_t> target_duration_us,
                                   const std::vector<review_frames::CutFrames>& cuts, const fs::path& frames_folder,
                                   PlanReview& review, const zo_observability::RunLog* log) const {
  // Both ids are checked before the first upload, so a bad folder or project id costs no traffic.
  const std::string run_id = ZO_TRY(plan_run_id(frames_folder));
  if (!zo_basics::is_plain_id(project.id)) return std::unexpected(zo_media::files::invalid_id());

  ModelInput input;
  for (const review_frames::CutFrames& cut : cuts) {
    const std::vector<std::string> before = frame_references(data, project.id, cut.before);
    const std::vector<std::string> after = frame_references(data, project.id, cut.after);
    // Frames of an unjudged cut are listed but not uploaded: with two references before and one
    // after, such a cut sends three names, no bytes, and `complete` false.
    if (cut.judged) {
      for (const std::string& reference : before) ZO_TRY(upload_frame(client_, data, project.id, reference));
      for (const std::string& reference : after) ZO_TRY(upload_frame(client_, data, project.id, reference));
    }
    input.cuts.push_back({after, before, cut.judged, cut.cut});
  }
  input.fill = ZO_TRY(to_json_value(fill));
  if (log) input.log_run = log->run_id();
  input.review = ZO_TRY(to_json_value(review));
  input.run_id = run_id;
  input.script = ZO_TRY(to_json_value(script));
  input.target_us = target_duration_us;

  const json::Value reply = ZO_TRY(post_op(client_, project.id, "review_model", json::value_of(input)));
  // The assignment happens after decoding has succeeded, so a reply that cannot be read leaves the
  // caller's review as it was.
  review = ZO_TRY(from_json_value<PlanReview>(reply["review"]));
  if (log) {
    // A "run" that does not decode is passed over and the review still counts, but a failure to
    // mirror a decoded one fails the call.
    if (auto run = from_json_value<RunRecord>(reply["run"])) ZO_TRY(log->mirror(*run, {}));
  }
  return {};
}

// Each pass of the loop looks at the shared state in a fixed order: a kept answer, a recent
// failure, a flight to wait for. A caller that finds none of them leaves the loop and makes the
// request itself.
Result<std::optional<json::Value>> CloudParams::analysis() const {
  // A flight ends within the client's call limit. A caller waits for it within the bounds of a wait
  // for a sync, and no longer than its client stays.
  const WaitBounds bounds = wait_bounds();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::unique_lock lock(mutex_);
  while (true) {
    if (cache_) {
      // A null answer is kept like any other and is given out as an empty optional, so it is not
      // asked for again.
      if (cache_->is_null()) return std::optional<json::Value>();
      return std::optional<json::Value>(*cache_);
    }
    const auto now = std::chrono::steady_clock::now();
    // Within failure_memory_ callers get the last failure at once instead of starting another
    // request.
    if (failure_ && now - failed_at_ < failure_memory_) return std::unexpected(*failure_);
    if (!in_flight_) break;
    // The deadline is set on the first wait and not moved by later wake-ups. The limit on waiters
    // is tested in the same place, so a caller once admitted is not turned away by it.
    if (!deadline) {
      if (waiting_ >= bounds.waiters)
        return std::unexpected(ToolError("cloud_unavailable", "云端服务正忙，请稍后再试")
                                   .with_details(fmt::format("{} callers already wait for the analysis parameters", waiting_)));
      deadline = now + bounds.time;
    }
    if (zo_basics::caller_gone()) return std::unexpected(ToolError("cancelled", "已停止"));
    if (now >= *deadline)
      return std::unexpected(ToolError("cloud_unavailable", "云端服务正忙，请稍后再试")
                                 .with_details(fmt::format("waited {} ms for the analysis parameters", bounds.time.count())));
    ++waiting_;
    // Waits are cut into slices of at most 100 ms so that a caller who has gone is noticed; with
    // 30 ms left the slice is 30 ms.
    landed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), *deadline - now));
    --waiting_;
  }
  // The flag is raised while the mutex is still held, so no second caller can start a flight; the
  // mutex is then released for the length of the network call.
  in_flight_ = true;
  lock.unlock();

  // The flight ends however the call ends (a throw included), and the waiters look again.
  struct Landing {
    // This object must be declared before the second lock below. Locals are destroyed in reverse
    // order, so that lock is released first and the destructor can take the mutex; the other way
    // round it would block on itself.
    const CloudParams& self;
    ~Landing() {
      std::lock_guard relock(self.mutex_);
      self.in_flight_ = false;
      self.landed_.notify_all();
    }
  } landing{*this};
  Result<json::Value> fetched = post_op(client_, std::nullopt, "analysis_params", json::Value::object());

  std::lock_guard relock(mutex_);
  if (!fetched) {
    failure_ = fetched.error();
    failed_at_ = std::chrono::steady_clock::now();
    return std::unexpected(std::move(fetched).error());
  }
  failure_.reset();
  cache_ = std::move(*fetched);
  if (cache_->is_null()) return std::optional<json::Value>();
  return std::optional<json::Value>(*cache_);
}

Result<json::Value> hosted_model_status(const CloudClient& client) {
  return post_op(client, std::nullopt, "model_status", json::Value::object());
}

}  // namespace zo_workflows::cloud::client
