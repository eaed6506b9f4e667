#include "zo_workflows/cloud/remote_review.hpp"

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/text.hpp"
#include "zo_editor/project.hpp"
#include "zo_workflows/cloud/runs.hpp"
#include "zo_workflows/review_frames/frames.hpp"

namespace zo_workflows::cloud::client {

namespace fs = std::filesystem;
using namespace zo_contracts;

namespace {

ToolError frames_folder_invalid() { return ToolError("invalid_path", "审片画面的位置无效"); }

// The plan's run id: the name of the folder that holds the review-frames folder.
Result<std::string> plan_run_id(const fs::path& frames_folder) {
  fs::path folder = frames_folder;
  if (!folder.has_filename()) folder = folder.parent_path();
  const fs::path plan = folder.parent_path();
  if (plan.empty() || !plan.has_filename()) return std::unexpected(frames_folder_invalid());
  std::string name = plan.filename().string();
  if (!text::valid_utf8(name) || !zo_basics::is_plain_id(name)) return std::unexpected(frames_folder_invalid());
  return name;
}

// The references of a cut's frames that lie in the project's own artifact folder; the others are
// left out.
std::vector<std::string> frame_references(const DataRoot& data, std::string_view project_id,
                                          const std::vector<fs::path>& paths) {
  const fs::path own = fs::path(data.artifacts()) / std::string(project_id);
  std::vector<std::string> out;
  for (const fs::path& path : paths) {
    auto reference = data.artifact_reference(path);
    if (!reference || !zo_basics::path_starts_with(fs::path(*reference), own)) continue;
    out.push_back(std::move(*reference));
  }
  return out;
}

Result<void> upload_frame(const CloudClient& client, const DataRoot& data, std::string_view project_id,
                          const std::string& reference) {
  const fs::path file = ZO_TRY(data.relative(fs::path(reference)));
  const std::string bytes = ZO_TRY(zo_basics::read_file(file));
  return client.upload(fmt::format("/v1/tasks/{}/frames", project_id), reference, bytes);
}

json::Value strings(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const std::string& s : items) out.push(s);
  return out;
}

json::Value optional_us(std::optional<std::int64_t> us) { return us ? json::Value(*us) : json::Value(); }

}  // namespace

Result<creative::PlanReview> RemoteReviewer::rules(const Project& project, const DataRoot& data,
                                                   std::optional<std::int64_t> target_duration_us,
                                                   std::optional<review::ScriptAndFill> plan,
                                                   const review::CaptureTimes& capture,
                                                   const bgm::BriefBgm* music) const {
  const auto store = ZO_TRY(zo_editor::project::Editor::make(data.root()));
  ZO_TRY(client_.sync(store, project.id));

  json::Value input = json::Value::object();
  json::Value captured = json::Value::object();
  for (const auto& [asset_id, seconds] : capture) captured.set(asset_id, seconds);
  input.set("captured", std::move(captured));
  input.set("fill", plan ? ZO_TRY(to_json_value(plan->fill)) : json::Value());
  input.set("script", plan ? ZO_TRY(to_json_value(plan->script)) : json::Value());
  input.set("song", music ? ZO_TRY(to_json_value(*music)) : json::Value());
  input.set("target_us", optional_us(target_duration_us));

  const json::Value reply = ZO_TRY(post_op(client_, project.id, "review_rules", input));
  return from_json_value<creative::PlanReview>(reply);
}

Result<void> RemoteReviewer::model(const fs::path&, const Project& project, const DataRoot& data,
                                   const creative::CreativeScript& script, const creative::ScriptFill& fill,
                                   std::optional<std::int64_t> target_duration_us,
                                   const std::vector<review_frames::CutFrames>& cuts, const fs::path& frames_folder,
                                   creative::PlanReview& review, const zo_observability::RunLog* log) const {
  const std::string run_id = ZO_TRY(plan_run_id(frames_folder));
  if (!zo_basics::is_plain_id(project.id)) return std::unexpected(zo_media::files::invalid_id());

  json::Value sent = json::Value::array();
  for (const review_frames::CutFrames& cut : cuts) {
    const std::vector<std::string> before = frame_references(data, project.id, cut.before);
    const std::vector<std::string> after = frame_references(data, project.id, cut.after);
    if (cut.judged) {
      for (const std::string& reference : before) ZO_TRY(upload_frame(client_, data, project.id, reference));
      for (const std::string& reference : after) ZO_TRY(upload_frame(client_, data, project.id, reference));
    }
    json::Value entry = json::Value::object();
    entry.set("after", strings(after));
    entry.set("before", strings(before));
    entry.set("complete", cut.judged);
    entry.set("index", cut.cut);
    sent.push(std::move(entry));
  }

  json::Value input = json::Value::object();
  input.set("cuts", std::move(sent));
  input.set("fill", ZO_TRY(to_json_value(fill)));
  input.set("log_run", log ? json::Value(log->run_id()) : json::Value());
  input.set("review", ZO_TRY(to_json_value(review)));
  input.set("run_id", run_id);
  input.set("script", ZO_TRY(to_json_value(script)));
  input.set("target_us", optional_us(target_duration_us));

  const json::Value reply = ZO_TRY(post_op(client_, project.id, "review_model", input));
  review = ZO_TRY(from_json_value<creative::PlanReview>(reply["review"]));
  if (log) {
    if (auto run = from_json_value<RunRecord>(reply["run"])) ZO_TRY(log->mirror(*run, {}));
  }
  return {};
}

Result<std::optional<json::Value>> CloudParams::analysis() const {
  std::lock_guard lock(mutex_);
  if (!cache_) cache_ = ZO_TRY(post_op(client_, std::nullopt, "analysis_params", json::Value::object()));
  if (cache_->is_null()) return std::optional<json::Value>();
  return std::optional<json::Value>(*cache_);
}

Result<json::Value> hosted_model_status(const CloudClient& client) {
  return post_op(client, std::nullopt, "model_status", json::Value::object());
}

}  // namespace zo_workflows::cloud::client
