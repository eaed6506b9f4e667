#pragma once
// The handle on one model-provider worker: node running providers/pi-worker.mjs from the resources,
// spoken to in JSON lines on its standard input and output (standard error discarded).
//
// Requests are stamped with a fresh id and written whole, one line each; a reader thread of its own
// stores the worker's events under the ids still registered and wakes their waiters. Any number of
// threads may wait at once, each for its own request; no lock is held while a caller waits. When the
// worker's output ends (exit, crash, kill) the handle is closed for good and every open request
// ends with tool_unavailable "模型适配进程已退出" (its last event an "error" event saying so), and
// the worker is killed and reaped there and then.
// The last holder's release kills and reaps the worker.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zo_agent_runtime/model.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/quota.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_provider {

class ProviderProcess final : public zo_agent_runtime::model::ChatModel {
 public:
  using QuotaSink = std::function<void(const zo_contracts::SubscriptionQuota&)>;

  // Starts the worker for a data root: node (found on PATH, run by its absolute path) with the
  // script, working directory the canonical root, ZORVANE_ROOT and NODE_USE_ENV_PROXY=1 added to
  // the environment (secrets left out). A root that cannot be canonicalised is io_error; no node,
  // no script or a failed start is tool_unavailable "无法启动本地模型适配进程".
  static zo_contracts::Result<std::shared_ptr<ProviderProcess>> start(const std::filesystem::path& root);

  ProviderProcess(const ProviderProcess&) = delete;
  ProviderProcess& operator=(const ProviderProcess&) = delete;
  // Kills and reaps the worker.
  ~ProviderProcess() override;

  // Registers a fresh id and writes the request (an object; invalid_request "模型请求无效"
  // otherwise) with "protocol" 1 and that id. Does not wait for a reply. A write that makes no
  // progress for 10 s (ZORVANE_PROVIDER_WRITE_LIMIT_MS at the start sets another), or a line not
  // through after that limit plus 1 s per MiB of it, kills the worker and is tool_unavailable
  // "模型适配进程已退出"; a set stop flag ends it with cancelled "已停止". While another request's
  // line goes out it waits for the input at most the write limit (then tool_unavailable
  // "模型请求失败", the reason in the details), and not once the worker is gone.
  zo_contracts::Result<std::string> send(zo_contracts::json::Value request);
  // send, for a caller that may lose interest: `wanted` is asked at least every 50 ms while the
  // input is taken by another request, and before the line goes out; once it answers false the
  // id is forgotten and the send ends with cancelled "已停止". A line once begun is written whole.
  zo_contracts::Result<std::string> send_while(zo_contracts::json::Value request, const std::function<bool()>& wanted);
  // Blocks until the request's first terminal event: the event itself, or the ToolError of an
  // "error" event; the request's failure when it failed first (see events). not_found
  // "模型请求不存在" for an id without an entry.
  zo_contracts::Result<zo_contracts::json::Value> wait(std::string_view id);
  // Drops the id and its events; later events for it are discarded. Never fails.
  void forget(std::string_view id);
  // The events stored for the id so far, in arrival order: its first terminal event and the latest
  // of the others, within the bounds of protocol.hpp (kKeptEvents of them, kKeptTailBytes of line
  // text; an event whose line is over kKeptEventBytes kept as {"id", "event", "size"}, a terminal
  // name there given as "oversized"; kKeptAllBytes for all requests together). A request fails when
  // its reply is over kMaxReplyBytes or kMaxReplyValues or does not fit under kKeptAllBytes (kept
  // as that stub), when a line naming it at its start cannot be read, and when the worker is gone
  // before its reply: tool_unavailable "模型请求失败" with the reason in the details, or
  // "模型适配进程已退出". Its last event is then that error, terminal, in the API's error form:
  // {"id", "event": "error", "code", "message", "details"}.
  zo_contracts::Result<std::vector<zo_contracts::json::Value>> events(std::string_view id) const;
  // Whether the worker is gone for this handle: its output ended, it was killed, or it stopped
  // reading its input.
  bool is_closed() const;
  // What a request on a closed handle fails with: "模型适配进程已退出", with the worker's script and
  // how it ended (its exit code or signal) as details once its output ended or its input broke.
  zo_contracts::ToolError gone_error() const;
  // send, wait and forget; a reply's quota reading goes to the installed sink.
  zo_contracts::Result<zo_contracts::json::Value> call(zo_contracts::json::Value request);
  // call, for a caller that may lose interest: `wanted` is asked at least every 100 ms while the
  // line waits for the input (as send_while) and while the reply is awaited, and once it answers false the request is forgotten and the call ends with
  // cancelled "已停止". The worker is left running.
  zo_contracts::Result<zo_contracts::json::Value> call_while(zo_contracts::json::Value request,
                                                             const std::function<bool()>& wanted);
  // Replaces the callable that receives quota readings.
  void set_quota_sink(QuotaSink sink);
  // Kills and reaps the worker now, from any thread: the handle is closed and every waiter
  // returns tool_unavailable "模型适配进程已退出". A stopped run uses it to end its model call.
  void kill();
  // Ties the handle to a run's stop flag: once the flag is set, a waiting or new request kills the
  // worker and ends with cancelled "已停止". Waiters look at the flag at least every 50 ms.
  void stop_with(std::shared_ptr<const std::atomic<bool>> flag);

  // The request with "op" set to "chat", called.
  zo_contracts::Result<zo_contracts::json::Value> chat(zo_contracts::json::Value request) override;

  // Kept in the source: the event store (shared with the reader thread), the worker's input and
  // the child, each behind a mutex of its own, so that no operation holds two at once.
  struct Store;
  struct Input;
  struct Child;

 private:
  ProviderProcess();

  std::shared_ptr<Store> store_;
  std::unique_ptr<Input> input_;
  std::shared_ptr<Child> child_;  // shared with the reader thread, which reaps it when the output ends
  bool stop_requested() const;
  zo_contracts::Result<std::string> send_checked(zo_contracts::json::Value request, const std::function<bool()>* wanted);
  zo_contracts::Result<zo_contracts::json::Value> stopped();
  // wait, also ended (with cancelled) once `wanted` answers false.
  zo_contracts::Result<zo_contracts::json::Value> wait_while(std::string_view id, const std::function<bool()>* wanted);
  void sink_quota(const zo_contracts::Result<zo_contracts::json::Value>& reply);

  std::mutex quota_mutex_;
  QuotaSink quota_sink_;
};

}  // namespace zo_provider
