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
// before each next poll: `first_pause` after a reply that brought news (as the silence counts it
// below), and after one that brought nothing new a pause that doubles up to `max_pause`.
// A run whose polls bring nothing new for `silence` (no change of the local run record beyond its
// stamps once the service's record is mirrored, no request, no end: a restated start, a progress
// below the kept one or less than its step past it, the same steps in another order or steps past
// the kept ones are none; events are kept but are no news) ends failed:
// cloud_unavailable "云端服务长时间没有新进展", the service's address and the time in the details.
// A run still going after `overall` ends failed: cloud_unavailable "云端运行超过了最长时间".
struct RunTiming {
  std::chrono::milliseconds keep_alive{15000};
  std::chrono::milliseconds first_pause{50};
  std::chrono::milliseconds max_pause{1000};
  std::chrono::milliseconds silence{std::chrono::minutes(10)};
  std::chrono::milliseconds overall{std::chrono::hours(24)};
  // Told each pause before it is waited.
  std::function<void(std::chrono::milliseconds)> on_pause{};
  // The clock the silence is measured by (the steady clock unless given).
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// What one remote run appends to its local event file of the service's events: at most this many
// lines and bytes of compact text. The first event past either is replaced by one line of stage
// "events_dropped" that names the bounds; the later ones are dropped.
inline constexpr std::size_t kMaxMirroredEvents = 20000;
inline constexpr std::size_t kMaxMirroredEventBytes = std::size_t{16} << 20;

// A run the service ends with an error ends with it as every error of the service is kept
// (service_error): its code and message within zo_observability::kMaxMirroredTextBytes and its
// details within these bytes, each cut and marked, redacted. So are the stage, the steps' texts,
// the warnings and the events the run takes of the service's.
inline constexpr std::size_t kMaxServiceErrorDetailsBytes = kServiceDetailsBytes;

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

// An operation that only reads (changes false), as call_op runs it, unless a sync of the project
// runs now: then nothing is sent and false is returned, at once, for the caller to answer from the
// local files as they stand; the sync replaces each file whole, so a reader sees it before or after
// the sync's write, never part-written. True when the service answered (read by `read`).
zo_contracts::Result<bool> read_op(const CloudClient& client, const zo_editor::project::Editor& store,
                                   std::string_view project_id, std::string_view op,
                                   const zo_contracts::json::Value& input, const ReplyReader& read);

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
