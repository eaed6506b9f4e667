// The model and provider routes.
#include "zo_studio/routes_model.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "answer.hpp"
#include "zo_basics/ids.hpp"
#include "zo_basics/process.hpp"
#include "zo_contracts/text.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/requests.hpp"
#include "zo_studio/routes_cloud.hpp"
#include "zo_studio/runs.hpp"
#include "zo_workflows/cloud/remote_review.hpp"

namespace zo_studio {

using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::json::Object;
using zo_contracts::json::object_of;
using zo_contracts::json::Value;

namespace {

Response ok() { return Response::json(R"({"ok":true})"); }

// The reply of a status answer, with or without the quota step.
std::move_only_function<void(Result<Value>)> status_reply(const AppState& state, Reply reply, bool quota) {
  return [root = quota ? std::optional(state.root) : std::nullopt, reply = std::move(reply)](Result<Value> r) {
    if (r && root) r = with_subscription_quota(*root, std::move(*r));
    reply(answer(std::move(r)));
  };
}

bool has_gone(const std::shared_ptr<const std::atomic<bool>>& gone) {
  return gone && gone->load(std::memory_order_acquire);
}

// Sends a request that is not waited for, on the blocking pool: a worker that does not read its
// input holds no I/O thread, and a caller that has gone sends nothing. The events of its own id are
// dropped at once.
void send_and_forget(const AppState& state, Value request, Reply reply, std::shared_ptr<const std::atomic<bool>> gone) {
  wait_blocking<Value>(
      "模型适配任务异常终止",
      [state, request = std::move(request), gone = std::move(gone)]() mutable -> Result<Value> {
        auto provider = state.provider();
        if (!provider) return std::unexpected(std::move(provider).error());
        auto id = (*provider)->send_while(std::move(request), [&] { return !has_gone(gone); });
        if (!id) return std::unexpected(std::move(id).error());
        (*provider)->forget(*id);
        return Value();
      },
      [reply = std::move(reply)](Result<Value> r) {
        if (!r) return reply(error_response(std::move(r).error()));
        reply(ok());
      });
}

}  // namespace

using Done = std::move_only_function<void(Result<Value>)>;
using Gone = std::shared_ptr<const std::atomic<bool>>;

struct ProviderSlot::Flight {
  struct Waiter {
    Gone gone;
    Done done;
  };
  std::vector<Waiter> waiters;
  bool abandoned = false;  // every waiter has gone: the flight has left the map
};

namespace {

// With the flights' mutex held: the flight's waiters whose clients have gone, taken out; when none
// is left the flight leaves the map (a later caller starts a new one) and is marked abandoned.
void take_gone_locked(ProviderSlot& slot, const std::string& key, ProviderSlot::Flight& flight, std::vector<Done>& gone) {
  auto& waiters = flight.waiters;
  for (auto it = waiters.begin(); it != waiters.end();) {
    if (!has_gone(it->gone)) {
      ++it;
      continue;
    }
    gone.push_back(std::move(it->done));
    it = waiters.erase(it);
  }
  if (!waiters.empty() || flight.abandoned) return;
  flight.abandoned = true;
  auto at = slot.flights.find(key);
  if (at != slot.flights.end() && at->second.get() == &flight) slot.flights.erase(at);
}

Result<Value> gone_away() { return std::unexpected(ToolError("cancelled", "已停止")); }

// Whether the flight still has a waiter; those that have gone are answered on the way.
bool still_wanted(ProviderSlot& slot, const std::string& key, ProviderSlot::Flight& flight) {
  std::vector<Done> gone;
  bool wanted = false;
  {
    std::lock_guard lock(slot.flights_mutex);
    take_gone_locked(slot, key, flight, gone);
    wanted = !flight.abandoned;
  }
  for (auto& d : gone) d(gone_away());
  return wanted;
}

// While any flight is open, the gone waiters of every flight are answered within kSweepEvery,
// whatever their flight's thread is doing (queued on the pool, or blocked on the worker), so
// that their connections are let go.
constexpr auto kSweepEvery = std::chrono::milliseconds(50);

// One round of the sweeper: the gone waiters answered; true when no flight is left, and the
// sweeper ends.
bool sweep_once(ProviderSlot& slot) {
  std::vector<Done> gone;
  bool last = false;
  {
    std::lock_guard lock(slot.flights_mutex);
    for (auto it = slot.flights.begin(); it != slot.flights.end();) {
      auto flight = it->second;  // the map entry may go inside
      auto key = it->first;
      ++it;
      take_gone_locked(slot, key, *flight, gone);
    }
    last = slot.flights.empty();
    if (last) slot.sweeping = false;
  }
  for (auto& d : gone) d(gone_away());
  return last;
}

void sweep(std::weak_ptr<ProviderSlot> weak) {
  for (;;) {
    std::this_thread::sleep_for(kSweepEvery);
    auto slot = weak.lock();
    if (!slot) return;
    // A round that throws (memory short) is tried again at the next.
    try {
      if (sweep_once(*slot)) return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "model routes: a sweep of gone callers failed: %s\n", e.what());
    }
  }
}

// With the flights' mutex held: the sweeper runs.
void ensure_sweeping_locked(const std::shared_ptr<ProviderSlot>& slot) {
  if (slot->sweeping) return;
  try {
    std::thread(sweep, std::weak_ptr<ProviderSlot>(slot)).detach();
    slot->sweeping = true;
  } catch (const std::system_error& e) {
    // The flight's own thread still answers its gone waiters whenever it looks.
    std::fprintf(stderr, "model routes: no thread for gone callers: %s\n", e.what());
  }
}

// The flight's waiters, taken out with the flight leaving the map.
std::vector<Done> take_all(ProviderSlot& slot, const std::string& key, const std::shared_ptr<ProviderSlot::Flight>& flight) {
  std::vector<Done> all;
  std::lock_guard lock(slot.flights_mutex);
  auto at = slot.flights.find(key);
  if (at != slot.flights.end() && at->second == flight) slot.flights.erase(at);
  for (auto& w : flight->waiters) all.push_back(std::move(w.done));
  flight->waiters.clear();
  return all;
}

}  // namespace

void model_status(const AppState& state, Value request, Done done, Gone gone) {
  // In cloud mode the service provides the model: only its status can be asked for.
  if (auto client = cloud::hosted(state.resources())) {
    const Value* op = request.is_object() ? request.find("op") : nullptr;
    if (!op || !op->is_string() || op->as_string() != "status")
      return done(std::unexpected(ToolError("hosted_model", "使用云端服务时，模型由云端提供，无需在本机设置")));
    return wait_blocking<Value>(
        "模型状态任务异常终止",
        [client = std::move(*client)]() { return zo_workflows::cloud::client::hosted_model_status(client); },
        std::move(done));
  }
  auto provider = state.provider();
  if (!provider) return done(std::unexpected(std::move(provider).error()));

  const Value* op = request.is_object() ? request.find("op") : nullptr;
  bool shared = op && op->is_string() && op->as_string() == "status";
  auto text = zo_contracts::json::write_value(request);
  if (!text) return done(std::unexpected(zo_contracts::json_error(text.error())));
  // A status joins its twin in flight; any other request is a flight of its own.
  std::string key = fmt::format("{}\n{}\n{}", static_cast<const void*>(provider->get()),
                                shared ? "status" : zo_basics::new_id(), *text);
  auto slot = state.provider_slot;
  auto flight = std::make_shared<ProviderSlot::Flight>();
  {
    std::lock_guard lock(slot->flights_mutex);
    auto [at, fresh] = slot->flights.try_emplace(key, flight);
    if (gone) ensure_sweeping_locked(slot);
    at->second->waiters.push_back({std::move(gone), std::move(done)});
    if (!fresh) return;
  }
  wait_blocking<Value>(
      "模型适配任务异常终止",
      [slot, key, flight, provider = std::move(*provider), request = std::move(request)]() mutable -> Result<Value> {
        // A worker that never answers holds its callers no longer than the settings limit.
        const auto limit = provider->settings_limit();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool late = false;
        std::function<bool()> wanted = [&] {
          late = std::chrono::steady_clock::now() >= deadline;
          return !late && still_wanted(*slot, key, *flight);
        };
        auto event = provider->call_while(std::move(request), wanted);
        provider.reset();  // the job's share of the process ends with the call
        if (!event && late)
          return std::unexpected(ToolError("tool_unavailable", "模型请求失败")
                                     .with_details(fmt::format("模型适配进程 {} 毫秒内未回答", limit.count())));
        return event;
      },
      [slot, key, flight](Result<Value> r) {
        for (auto& d : take_all(*slot, key, flight)) d(r);
      });
}

Value with_subscription_quota(const std::filesystem::path& root, Value status) {
  const Value* selected = status.is_object() ? status.find("selected_provider") : nullptr;
  if (!selected || !selected->is_string() || selected->as_string() != "claude-code") return status;
  auto latest = latest_subscription_quota(root);
  if (!latest || !*latest) return status;
  const auto& [quota, updated_ms] = **latest;
  status.set("subscription_quota", object_of({{"five_hour", quota.five_hour ? Value(*quota.five_hour) : Value()},
                                              {"seven_day", quota.seven_day ? Value(*quota.seven_day) : Value()},
                                              {"updated_ms", updated_ms}}));
  return status;
}

namespace {

// A provider a client names is a plain id (zo_basics::is_plain_id), as the worker's providers are
// named, so that no name reaches the user's worker that could name a file elsewhere
// ("../../../secret.txt"); else invalid_request "模型配置无效".
std::optional<ToolError> provider_refusal(std::string_view provider) {
  if (zo_basics::is_plain_id(provider)) return std::nullopt;
  return ToolError("invalid_request", "模型配置无效")
      .with_details("provider: not a plain id (ASCII letters, digits, \"-\", \"_\"; at most 128)");
}

}  // namespace

void model_status_route(Request req, AppState state, Reply reply) {
  auto query = read_model_status_query(req.query());
  if (!query)
    return reply(Response::text(400, "text/plain; charset=utf-8", "Failed to deserialize query string: " + query.error()));
  if (query->provider)
    if (auto refused = provider_refusal(*query->provider)) return reply(error_response(std::move(*refused)));
  Value request =
      object_of({{"op", "status"}, {"provider", query->provider ? Value(std::move(*query->provider)) : Value()}});
  model_status(state, std::move(request), status_reply(state, std::move(reply), true), req.gone);
}

namespace {

// Whether a settings member's name says it holds a credential ("api_key", "apiKey", "token", …).
bool secret_member(std::string_view name) {
  const std::string lower = zo_contracts::text::lower(name);
  for (std::string_view word : {"key", "token", "secret", "password"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Every text under a credential member of `v` is held as a secret, so that the worker's words
// that echo it are redacted before they reach the log or a client.
void hold_credentials(const Value& v, bool secret) {
  if (v.is_string()) {
    if (secret) zo_basics::hold_secret(v.as_string());
  } else if (v.is_object()) {
    for (const auto& [name, member] : v.as_object()) hold_credentials(member, secret || secret_member(name));
  } else if (v.is_array()) {
    for (const auto& item : v.as_array()) hold_credentials(item, secret);
  }
}

}  // namespace

void model_configure(Request req, AppState state, Reply reply) {
  auto body = json_body(req);
  if (!body) return reply(error_response(std::move(body).error()));
  if (!body->is_object()) return reply(error_response(ToolError("invalid_request", "模型配置无效")));
  if (const Value* provider = body->find("provider"); provider && provider->is_string())
    if (auto refused = provider_refusal(provider->as_string())) return reply(error_response(std::move(*refused)));
  hold_credentials(*body, false);
  body->set("op", "configure");
  model_status(state, std::move(*body), status_reply(state, std::move(reply), true), req.gone);
}

void model_clear_api_key(Request req, AppState state, Reply reply) {
  if (auto refused = provider_refusal(req.param("provider"))) return reply(error_response(std::move(*refused)));
  Value request = object_of({{"op", "clear_api_key"}, {"provider", req.param("provider")}});
  model_status(state, std::move(request), status_reply(state, std::move(reply), false), req.gone);
}

void model_logout(Request req, AppState state, Reply reply) {
  model_status(state, Value(Object{{"op", "logout"}}), status_reply(state, std::move(reply), false), req.gone);
}

void model_login(Request req, AppState state, Reply reply) {
  wait_blocking<Value>(
      "模型适配任务异常终止",
      [state, gone = std::move(req.gone)]() -> Result<Value> {
        auto provider = state.provider();
        if (!provider) return std::unexpected(std::move(provider).error());
        auto id = (*provider)->send_while(Value(Object{{"op", "login"}}), [&] { return !has_gone(gone); });
        if (!id) return std::unexpected(std::move(id).error());
        return Value(Object{{"id", std::move(*id)}});
      },
      [reply = std::move(reply)](Result<Value> r) { reply(answer(std::move(r))); });
}

namespace {

// The processes that may hold a request's events: those held (a closed one keeps its requests'
// errors for the poller), else the running one, started as every route does.
Result<std::vector<std::shared_ptr<zo_provider::ProviderProcess>>> holders(const AppState& state) {
  auto held = state.providers_held();
  if (!held.empty()) return held;
  auto provider = state.provider();
  if (!provider) return std::unexpected(std::move(provider).error());
  return std::vector{std::move(*provider)};
}

}  // namespace

void model_request_events(Request req, AppState state, Reply reply) {
  auto providers = holders(state);
  if (!providers) return reply(error_response(std::move(providers).error()));
  Result<std::vector<Value>> events = std::unexpected(ToolError("not_found", "模型请求不存在"));
  for (const auto& p : *providers) {
    events = p->events(req.param("id"));
    if (events) break;
  }
  if (!events) return reply(error_response(std::move(events).error()));
  reply(answer(Result<Value>(Value(zo_contracts::json::Array(std::move(*events))))));
}

void model_request_forget(Request req, AppState state, Reply reply) {
  auto providers = holders(state);
  if (!providers) return reply(error_response(std::move(providers).error()));
  for (const auto& p : *providers) p->forget(req.param("id"));
  reply(ok());
}

void model_request_answer(Request req, AppState state, Reply reply) {
  auto body = json_body_as<ModelAnswer>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  Value request = object_of({{"op", "answer"}, {"request_id", req.param("id")}, {"value", std::move(body->value)}});
  send_and_forget(state, std::move(request), std::move(reply), std::move(req.gone));
}

void model_request_cancel(Request req, AppState state, Reply reply) {
  Value request = object_of({{"op", "cancel"}, {"request_id", req.param("id")}});
  send_and_forget(state, std::move(request), std::move(reply), std::move(req.gone));
}

}  // namespace zo_studio
