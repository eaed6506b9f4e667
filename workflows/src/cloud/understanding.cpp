/*
 * Runs the visual understanding steps on the cloud service through client_, with the project's
 * files and video frames staying the caller's to supply. Donors are asked for only after a file
 * sync has succeeded, while settled is nothing but that sync. A window goes out in three stages:
 * resolve its frames, upload them, then post the request that refers to them. Each step hands the
 * first error back at once, so later requests are not sent.
 */
#include "zo_workflows/cloud/understanding.hpp"

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/json/object_of.hpp"

namespace zo_workflows::cloud::client {

namespace fs = std::filesystem;
using namespace zo_contracts;
namespace describe = zo_understanding_agent::describe;

namespace {

// A project id goes into request paths only when it is a plain id.
Result<void> plain_task(std::string_view project_id) {
  // The id becomes a path segment, as in /v1/tasks/<id>/frames, so it has to be checked before the
  // path is formatted.
  if (!zo_basics::is_plain_id(project_id)) return std::unexpected(zo_media::files::invalid_id());
  return {};
}

}  // namespace

Result<void> CloudUnderstanding::ready(const visual::VisualOptions& options) {
  json::Value body = json::Value::object();
  body.set("visual", ZO_TRY(to_json_value(options)));
  // The reply's content is dropped: success alone means ready, and an error is passed on as it
  // came.
  ZO_TRY(client_.post_value("/v1/visual/ready", body));
  return {};
}

Result<std::map<std::string, visual::Donor>> CloudUnderstanding::donors(const zo_editor::project::Editor& editor,
                                                                       std::string_view project_id,
                                                                       const std::vector<std::string>& asset_ids) {
  ZO_TRY(plain_task(project_id));
  // The sync comes before the question, so when it fails the service is never asked for donors.
  ZO_TRY(client_.sync(editor, project_id));
  json::Value assets = json::Value::array();
  // Order and duplicates are kept: ids a, b, a go out as {"assets":["a","b","a"]}, and no ids as
  // an empty array.
  for (const std::string& id : asset_ids) assets.push(id);
  json::Value body = zo_contracts::json::object_of({{"assets", std::move(assets)}});
  const json::Value reply = ZO_TRY(client_.post_value(fmt::format("/v1/tasks/{}/visual/donors", project_id), body));
  // Checked apart from the conversion below, so that a reply of the wrong shape gets an error that
  // names the donors call.
  if (!reply.is_object())
    return std::unexpected(ToolError("invalid_json", "JSON 数据无效").with_details("donors: expected an object"));
  return from_json_value<std::map<std::string, visual::Donor>>(reply);
}

Result<describe::WindowDone> CloudUnderstanding::window(const zo_media::files::MediaFiles& files,
                                                        const describe::WindowRequest& request) {
  ZO_TRY(plain_task(request.task));
  // Every frame is checked before the first upload, so a refused frame sends nothing.
  std::vector<std::pair<const std::string*, fs::path>> frames;
  // The first half of each pair points into the request, so it stays valid only while the request
  // does; the second is the local path it resolves to.
  for (const visual::VisualFrameEvidence& frame : request.context.frames)
    frames.emplace_back(&frame.sample.image_path, ZO_TRY(files.project_file(request.task, frame.sample.image_path)));
  const std::string target = fmt::format("/v1/tasks/{}/frames", request.task);
  for (const auto& [reference, path] : frames) {
    // Read inside the loop, so the bytes of only one frame are held at a time.
    const std::string bytes = ZO_TRY(zo_basics::read_file(path));
    // The frame is sent under the request's own reference, not the resolved local path. A failure
    // here leaves the earlier frames uploaded, but the window is not posted.
    ZO_TRY(client_.upload(target, *reference, bytes));
  }
  return post_json<describe::WindowDone>(client_, "/v1/visual/window", request);
}

// The path is fixed and the request travels whole as the body, so no id has to be checked for a
// path here.
Result<analysis::AnalysisDocument> CloudUnderstanding::finish(const describe::FinishRequest& request) {
  return post_json<analysis::AnalysisDocument>(client_, "/v1/visual/finish", request);
}

// Only failure is reported: what the sync returns on success is discarded.
Result<void> CloudUnderstanding::settled(const zo_editor::project::Editor& editor, std::string_view project_id) {
  ZO_TRY(client_.sync(editor, project_id));
  return {};
}

}  // namespace zo_workflows::cloud::client
