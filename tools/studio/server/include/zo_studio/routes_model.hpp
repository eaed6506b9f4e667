#pragma once
// The model and provider routes: each action of the model settings becomes one request to the
// studio's model-provider process. The status, configure, api-key and logout routes wait for the
// provider's answer on the blocking pool; the others only write one line to the provider or read
// its event store. Request bodies (API keys, sign-in answers) go to the provider only: they are
// never echoed back or logged.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_studio/app_state.hpp"
#include "zo_studio/http.hpp"

namespace zo_studio {

// Sends one provider request and waits for its terminal event on the blocking pool; `done` gets
// the event or the error there (a throw in the wait gives internal_error "模型适配任务异常终止").
// A "status" request joins an identical one already in flight to the same worker, so any number
// of polls hold one pool thread. A caller that has gone (its `gone` flag set: the client closed
// its connection) gets cancelled "已停止" within 50 ms, whatever the request's thread is doing;
// once every caller of a request has gone, the request is forgotten (not sent, if its line has not
// gone out yet) and its thread freed.
void model_status(const AppState& state, zo_contracts::json::Value request,
                  std::move_only_function<void(zo_contracts::Result<zo_contracts::json::Value>)> done,
                  std::shared_ptr<const std::atomic<bool>> gone = nullptr);

// A status whose "selected_provider" is "claude-code" gains "subscription_quota" {"five_hour",
// "seven_day", "updated_ms"} from the latest quota recorded in the runs of the data root; any
// other status, a failed read or no recorded quota leaves it as it is.
zo_contracts::json::Value with_subscription_quota(const std::filesystem::path& root, zo_contracts::json::Value status);

// GET /api/model/status[?provider=…]: the provider's status, with the quota.
void model_status_route(Request req, AppState state, Reply reply);
// POST /api/model/configure: a JSON object of settings (else invalid_request "模型配置无效"), sent
// with "op" "configure"; the status answer, with the quota.
void model_configure(Request req, AppState state, Reply reply);
// DELETE /api/model/api-key/{provider}: the status answer.
void model_clear_api_key(Request req, AppState state, Reply reply);
// POST /api/model/login: {"id": the sign-in's request id}; nothing is waited for. This route and
// the answer and cancel routes send nothing once their client has gone.
void model_login(Request req, AppState state, Reply reply);
// POST /api/model/logout: the status answer.
void model_logout(Request req, AppState state, Reply reply);
// GET /api/model/requests/{id}: the events of the request so far (they stay stored).
void model_request_events(Request req, AppState state, Reply reply);
// DELETE /api/model/requests/{id}: its events discarded, {"ok":true}.
void model_request_forget(Request req, AppState state, Reply reply);
// POST /api/model/requests/{id}/answer: ModelAnswer → {"ok":true}.
void model_request_answer(Request req, AppState state, Reply reply);
// POST /api/model/requests/{id}/cancel: {"ok":true}.
void model_request_cancel(Request req, AppState state, Reply reply);

}  // namespace zo_studio
