#pragma once
// Work delegated to the cloud service: short operations ("/v1/ops") with syncs around them, and
// remote runs that the studio starts, polls, mirrors into its run log and serves with local tool
// answers (search, understanding).

#include <chrono>
#include <functional>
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

// The pacing of a remote run: the keep-alive period while a tool request is answered, and the pause
// after a poll reply that brought nothing new (no run, no events, no request, no done), which starts
// at `first_pause`, doubles up to `max_pause` and starts over once something new arrives.
struct RunTiming {
  std::chrono::milliseconds keep_alive{15000};
  std::chrono::milliseconds first_pause{50};
  std::chrono::milliseconds max_pause{1000};
  // Told each pause before it is waited.
  std::function<void(std::chrono::milliseconds)> on_pause{};
};

// Reads an operation's reply as the caller's result; a failure fails the operation.
using ReplyReader = std::function<zo_contracts::Result<void>(const zo_contracts::json::Value&)>;

// POST "/v1/ops" {task_id, op, input}; no sync.
zo_contracts::Result<zo_contracts::json::Value> post_op(const CloudClient& client,
                                                        std::optional<std::string_view> project_id,
                                                        std::string_view op, const zo_contracts::json::Value& input);

// An operation on a project: sync, post_op, a second sync when `changes`, the reading of the reply
// by `read` (when given), then the "[perf] op" line. The reply value is returned.
zo_contracts::Result<zo_contracts::json::Value> call_op(const CloudClient& client,
                                                        const zo_editor::project::Editor& store,
                                                        std::string_view project_id, std::string_view op,
                                                        const zo_contracts::json::Value& input, bool changes,
                                                        const ReplyReader& read = {});

// Starts the remote run under the local run's id and drives it to its end on this thread.
zo_contracts::Result<zo_contracts::json::Value> run_remote(
    const CloudClient& client, const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& media,
    std::shared_ptr<zo_search::SearchBackend> search, std::string_view project_id, std::string_view op,
    const zo_contracts::json::Value& input, const zo_observability::RunLog& log, const RunTiming& timing = {});

// The local work of one tool request ("search", "understand").
zo_contracts::Result<zo_contracts::json::Value> answer_tool_request(
    const CloudClient& client, const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& media,
    std::shared_ptr<zo_search::SearchBackend> search, std::string_view project_id,
    const zo_contracts::cloud::ToolRequest& request, const zo_observability::RunLog& log);

// Brings the capture cache of every asset of the project up to date; what probing reports is ignored.
zo_contracts::Result<void> refresh_captures(const zo_editor::project::Editor& store,
                                            const zo_media::FfmpegBackend& media, std::string_view project_id);

}  // namespace zo_workflows::cloud::client
