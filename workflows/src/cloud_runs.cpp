/*
 * Packs a named operation into one JSON body and posts it to a single endpoint, which post_op does
 * for operations with or without a project. The other calls, which also take an editor, use none
 * of their arguments and have ZO_CLOUD_NOT_BUILT as their body.
 */
#include "zo_workflows/cloud/runs.hpp"

#include "cloud_stub.hpp"

namespace zo_workflows::cloud::client {

zo_contracts::Result<zo_contracts::json::Value> post_op(const CloudClient& client,
                                                        std::optional<std::string_view> project_id,
                                                        std::string_view op, const zo_contracts::json::Value& input) {
  using zo_contracts::json::Value;
  Value body = Value::object();
  // The keys are set in ascending order, input, op, task_id, the order in which the sync also
  // writes its bodies.
  body.set("input", input);
  body.set("op", Value(std::string(op)));
  // The key is present even without a project, then holding a default Value. A project id that is
  // present but empty still goes out as a string, so the two cases stay distinct.
  body.set("task_id", project_id ? Value(std::string(*project_id)) : Value());
  // The reply or the error is returned untouched; nothing here looks into it.
  return client.post_value("/v1/ops", body);
}
zo_contracts::Result<zo_contracts::json::Value> call_op(const CloudClient&, const zo_editor::project::Editor&,
                                                        std::string_view, std::string_view,
                                                        const zo_contracts::json::Value&, bool) {
  ZO_CLOUD_NOT_BUILT;
}
zo_contracts::Result<zo_contracts::json::Value> run_remote(const CloudClient&, const zo_editor::project::Editor&,
                                                           const zo_media::FfmpegBackend&,
                                                           std::shared_ptr<zo_search::SearchBackend>, std::string_view,
                                                           std::string_view, const zo_contracts::json::Value&,
                                                           const zo_observability::RunLog&) {
  ZO_CLOUD_NOT_BUILT;
}
zo_contracts::Result<zo_contracts::json::Value> answer_tool_request(
    const CloudClient&, const zo_editor::project::Editor&, const zo_media::FfmpegBackend&,
    std::shared_ptr<zo_search::SearchBackend>, std::string_view, const zo_contracts::cloud::ToolRequest&,
    const zo_observability::RunLog&) {
  ZO_CLOUD_NOT_BUILT;
}
zo_contracts::Result<void> refresh_captures(const zo_editor::project::Editor&, const zo_media::FfmpegBackend&,
                                            std::string_view) {
  ZO_CLOUD_NOT_BUILT;
}

}  // namespace zo_workflows::cloud::client
