#pragma once
// Work delegated to the cloud service: short operations ("/v1/ops") with syncs around them, and
// remote runs that the studio starts, polls, mirrors into its run log and serves with local tool
// answers (search, understanding).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zo_contracts/cloud/records.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_search/service.hpp"
#include "zo_workflows/cloud/client.hpp"

namespace zo_workflows::cloud::client {

// POST "/v1/ops" {task_id, op, input}; no sync.
zo_contracts::Result<zo_contracts::json::Value> post_op(const CloudClient& client,
                                                        std::optional<std::string_view> project_id,
                                                        std::string_view op, const zo_contracts::json::Value& input);

// An operation on a project: sync, post_op, a second sync when `changes`, then the "[perf] op" line.
// The reply value is returned; callers read it as their record.
zo_contracts::Result<zo_contracts::json::Value> call_op(const CloudClient& client,
                                                        const zo_editor::project::Editor& store,
                                                        std::string_view project_id, std::string_view op,
                                                        const zo_contracts::json::Value& input, bool changes);

// Starts the remote run under the local run's id and drives it to its end on this thread.
zo_contracts::Result<zo_contracts::json::Value> run_remote(
    const CloudClient& client, const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& media,
    std::shared_ptr<zo_search::SearchBackend> search, std::string_view project_id, std::string_view op,
    const zo_contracts::json::Value& input, const zo_observability::RunLog& log);

// The local work of one tool request ("search", "understand").
zo_contracts::Result<zo_contracts::json::Value> answer_tool_request(
    const CloudClient& client, const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& media,
    std::shared_ptr<zo_search::SearchBackend> search, std::string_view project_id,
    const zo_contracts::cloud::ToolRequest& request, const zo_observability::RunLog& log);

// Brings the capture cache of every asset of the project up to date; what probing reports is ignored.
zo_contracts::Result<void> refresh_captures(const zo_editor::project::Editor& store,
                                            const zo_media::FfmpegBackend& media, std::string_view project_id);

}  // namespace zo_workflows::cloud::client
