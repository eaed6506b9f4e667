#include "zo_provider/provider_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zo_basics/process.hpp"
#include "zo_provider/protocol.hpp"
#include "zo_test/env.hpp"
#include "zo_test/eventually.hpp"
#include "zo_test/fake_provider_worker.hpp"

namespace {

using namespace zo_test;
namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::SubscriptionQuota;
using zo_provider::ProviderProcess;

json::Value parse(const std::string& text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::shared_ptr<ProviderProcess> start(const WorkerRoot& root) {
  auto p = ProviderProcess::start(root.path());
  EXPECT_TRUE(p) << p.error().to_string();
  return p ? *p : nullptr;
}

json::Value op(const std::string& name, json::Object more = {}) {
  more.emplace_back("op", name);
  json::normalize_object(more);
  return json::Value(std::move(more));
}

// The worker's pid, from an echoed request.
std::uint64_t pid_of(ProviderProcess& p) {
  auto r = p.call(op("whoami"));
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? (*r)["pid"].as_u64() : 0;
}

// Waits for what the test cannot be told otherwise (the worker having read its input).
constexpr int kWaitSeconds = 30;

bool process_gone(std::uint64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH; }

void expect_gone(const Result<json::Value>& r) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "tool_unavailable");
  EXPECT_EQ(r.error().message, "模型适配进程已退出");
}

// A failed request's last event: {"id", "event": "error", "code", "message", "details"}.
void expect_error_event(const json::Value& e, const std::string& id, const char* message, bool details) {
  EXPECT_EQ(e["id"], json::Value(id));
  EXPECT_EQ(e["event"], json::Value("error"));
  EXPECT_EQ(e["code"], json::Value("tool_unavailable"));
  EXPECT_EQ(e["message"], json::Value(message));
  ASSERT_NE(e.find("details"), nullptr);
  EXPECT_EQ(e["details"].is_string(), details);
}

void expect_not_found(const zo_contracts::ToolError& e) {
  EXPECT_EQ(e.code, "not_found");
  EXPECT_EQ(e.message, "模型请求不存在");
}

TEST(ProviderProcess, EventsOfTheProtocolEndOrKeepARequest) {
  struct Row {
    const char* label;
    const char* steps;
    const char* event;              // the reply's "event" when it succeeds
    const char* code = nullptr;     // else the error's code
    const char* message = nullptr;  // and message
  };
  const Row rows[] = {
      {"chat_result", R"([{"send":{"id":"$id","event":"chat_result","text":"hi"}}])", "chat_result"},
      {"status", R"([{"send":{"id":"$id","event":"status"}}])", "status"},
      {"logged_in", R"([{"send":{"id":"$id","event":"logged_in"}}])", "logged_in"},
      {"configured", R"([{"send":{"id":"$id","event":"configured"}}])", "configured"},
      {"logged_out", R"([{"send":{"id":"$id","event":"logged_out"}}])", "logged_out"},
      {"visual_result", R"([{"send":{"id":"$id","event":"visual_result"}}])", "visual_result"},
      {"review_result", R"([{"send":{"id":"$id","event":"review_result"}}])", "review_result"},
      {"other events and events without a name wait for the reply",
       R"([{"send":{"id":"$id","event":"progress"}},{"send":{"id":"$id","event":5}},{"send":{"id":"$id"}},
           {"send":{"id":"$id","event":"chat_result"}}])",
       "chat_result"},
      {"the first of two terminal events",
       R"([{"send":{"id":"$id","event":"configured"}},{"send":{"id":"$id","event":"chat_result"}}])", "configured"},
      {"lines that name no open request are skipped",
       R"([{"raw":"42\n[1,2]\n\"text\"\n{\"event\":\"chat_result\"}\n{\"id\":7,\"event\":\"chat_result\"}\n"},
           {"send":{"id":"never-sent","event":"chat_result"}},{"send":{"id":"$id","event":"status"}}])",
       "status"},
      {"a line ended by CRLF", R"([{"send":{"id":"$id","event":"logged_out"},"end":"\r\n"}])", "logged_out"},
      {"an error event", R"([{"send":{"id":"$id","event":"error","code":"subscription-limit","detail":"5h"}}])",
       nullptr, "subscription-limit", "Claude 订阅额度已用尽，请等额度恢复后重试（5h）"},
      {"an error event without code", R"([{"send":{"id":"$id","event":"error"}}])", nullptr, "model_error",
       "模型请求失败"},
  };
  std::string scenario = "{";
  for (std::size_t i = 0; i < std::size(rows); ++i)
    scenario += (i ? ",\"case" : "\"case") + std::to_string(i) + "\":{\"steps\":" + rows[i].steps + "}";
  WorkerRoot root(scenario + "}");
  auto p = start(root);
  ASSERT_TRUE(p);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.label);
    auto reply = p->call(op("case" + std::to_string(i)));
    if (r.event) {
      ASSERT_TRUE(reply) << reply.error().to_string();
      EXPECT_EQ((*reply)["event"], json::Value(r.event));
      EXPECT_EQ((*reply)["id"].as_string().size(), 36u);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code, r.code);
      EXPECT_EQ(reply.error().message, r.message);
      EXPECT_FALSE(reply.error().details);
    }
  }
  EXPECT_FALSE(p->is_closed());
}

TEST(ProviderProcess, RequestsGoOutCompactWithTheHandlesEnvelope) {
  WorkerRoot root;
  auto p = start(root);
  ASSERT_TRUE(p);
  // The caller's own "id", "protocol" and "op" are replaced; keys go out in byte order.
  auto reply = p->chat(parse(R"({"op":"visual","id":"mine","protocol":9,"model":"m","messages":[{"role":"user"}],"b":1.5,"a":"é"})"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  std::string id = (*reply)["id"].as_string();
  EXPECT_EQ((*reply)["echo"]["id"].as_string(), id);
  EXPECT_NE(id, "mine");
  EXPECT_EQ(root.request_lines().back(),
            R"({"a":"é","b":1.5,"id":")" + id + R"(","messages":[{"role":"user"}],"model":"m","op":"chat","protocol":1})");

  // Not an object: refused, nothing written, nothing registered.
  for (const char* bad : {"[1,2]", "\"chat\"", "null"}) {
    SCOPED_TRACE(bad);
    auto sent = p->send(parse(bad));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, "invalid_request");
    EXPECT_EQ(sent.error().message, "模型请求无效");
    EXPECT_FALSE(p->chat(parse(bad)));
  }
  auto again = p->call(op("last"));
  ASSERT_TRUE(again);
  auto lines = root.request_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("\"op\":\"chat\""), std::string::npos) << "a refused request was written";
}

TEST(ProviderProcess, PolledEventsStayUntilForgotten) {
  WorkerRoot root(R"({"login":{"steps":[{"send":{"id":"$id","event":"login_url","url":"u"}},
                                       {"send":{"id":"$id","event":"logged_in"}}]}})");
  auto p = start(root);
  ASSERT_TRUE(p);
  auto id = p->send(op("login"));
  ASSERT_TRUE(id) << id.error().to_string();
  auto reply = p->wait(*id);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["event"], json::Value("logged_in"));
  for (int ask = 0; ask < 2; ++ask) {
    auto events = p->events(*id);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[0]["url"], json::Value("u"));
    EXPECT_EQ((*events)[1], *reply);
  }
  p->forget(*id);
  p->forget(*id);  // nothing left: nothing done
  auto gone_events = p->events(*id);
  ASSERT_FALSE(gone_events);
  expect_not_found(gone_events.error());
  auto gone_wait = p->wait(*id);
  ASSERT_FALSE(gone_wait);
  expect_not_found(gone_wait.error());
}

// A worker whose "stream" op runs the steps, and one "stream" request sent to it.
struct Stream {
  WorkerRoot root;
  std::shared_ptr<ProviderProcess> p;
  Result<std::string> id = std::unexpected(zo_contracts::ToolError("not_found", "not sent"));
  explicit Stream(const std::string& steps) : root(R"({"stream":{"steps":[)" + steps + "]}}"), p(start(root)) {
    if (p) id = p->send(op("stream"));
  }
};

// A request that streams thousands of events keeps only a bounded tail of them, the latest, and
// its first terminal event, wherever that came.
TEST(ProviderProcess, AStreamingRequestKeepsABoundedTailAndItsReply) {
  constexpr int kStreamed = 5000;
  constexpr std::size_t kBound = 64;
  auto progress = [](int from, int to) {
    std::string steps;
    for (int i = from; i < to; ++i) steps += R"({"send":{"id":"$id","event":"progress","n":)" + std::to_string(i) + "}},";
    return steps;
  };
  const std::string done = R"({"send":{"id":"$id","event":"status","n":-1}})";
  const std::string last = R"({"send":{"id":"$id","event":"status","n":-2}})";
  struct Case {
    const char* name;
    std::string steps;
    json::Value last_n;  // "n" of the last event kept
  };
  const std::vector<Case> cases = {
      {"reply last", progress(0, kStreamed) + done, json::Value(-1)},
      {"reply first", done + "," + progress(0, kStreamed) + last, json::Value(-2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream(c.steps);
    ASSERT_TRUE(stream.p && stream.id);
    auto& p = stream.p;
    auto& id = stream.id;
    auto reply = p->wait(*id);
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ((*reply)["n"], json::Value(-1));
    std::vector<json::Value> kept;
    ASSERT_TRUE(zo_test::eventually([&] {
      kept = p->events(*id).value_or(std::vector<json::Value>{});
      return !kept.empty() && kept.back()["n"] == c.last_n;
    }, kWaitSeconds));
    EXPECT_LE(kept.size(), kBound + 2);
    // The reply is still among them, and the progress kept is the latest.
    EXPECT_NE(std::find(kept.begin(), kept.end(), *reply), kept.end());
    auto latest = std::find_if(kept.rbegin(), kept.rend(), [](const json::Value& e) { return e["event"] == json::Value("progress"); });
    ASSERT_NE(latest, kept.rend());
    EXPECT_EQ((*latest)["n"], json::Value(kStreamed - 1));
    EXPECT_TRUE(p->wait(*id));
  }
}

TEST(ProviderProcess, RepliesFindTheirRequestsOutOfOrder) {
  // The worker holds three requests and answers them last first.
  WorkerRoot root(R"({"held":{"gather":3,"steps":[{"send":{"id":"$id","event":"chat_result","echo":"$request"}}]}})");
  auto p = start(root);
  ASSERT_TRUE(p);
  std::vector<Result<json::Value>> replies(3);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&, i] { replies[i] = p->call(op("held", {{"n", i}})); });
  for (auto& t : callers) t.join();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(replies[i]) << replies[i].error().to_string();
    EXPECT_EQ((*replies[i])["echo"]["n"], json::Value(i));
  }
}

TEST(ProviderProcess, AHundredConcurrentCallsEachGetTheirOwnReply) {
  WorkerRoot root;
  auto p = start(root);
  ASSERT_TRUE(p);
  constexpr int kCalls = 100;
  std::vector<Result<json::Value>> replies(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i)
    callers.emplace_back([&, i] { replies[i] = p->call(op("echo", {{"n", i}, {"pad", std::string(i * 97, 'p')}})); });
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(replies[i]) << replies[i].error().to_string();
    EXPECT_EQ((*replies[i])["echo"]["n"], json::Value(i));
    EXPECT_EQ((*replies[i])["echo"]["id"], (*replies[i])["id"]);
  }
}

TEST(ProviderProcess, AWorkerThatExitsEndsEveryOpenRequest) {
  WorkerRoot root(R"({"hang":{"steps":[]},
                      "die":{"steps":[{"send":{"id":"$id","event":"progress"}},{"exit":3}]}})");
  auto p = start(root);
  ASSERT_TRUE(p);
  auto hung = p->send(op("hang"));
  ASSERT_TRUE(hung);
  expect_gone(p->call(op("die")));
  expect_gone(p->wait(*hung));
  EXPECT_TRUE(p->is_closed());
  // Its events are still there to poll, ended by the error of the worker's end; a new request
  // ends at once.
  auto events = p->events(*hung);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  expect_error_event(events->back(), *hung, "模型适配进程已退出", true);
  expect_gone(p->call(op("after")));
}

// A worker that ends names itself, its exit and its last words on standard error in the error of
// every request it leaves open (secrets of the server's environment left out), whether it ends
// before it reads a request or in the middle of one.
TEST(ProviderProcess, AWorkerThatEndsNamesItsExitAndLastWords) {
  zo_test::ScopedEnv key("ZO_TEST_SERVICE_API_KEY", "sk-test-4711-secret");
  struct Row {
    const char* label;
    const char* scenario;  // the members besides "hang", a request never answered
    const char* exit;
    const char* words;
  };
  const Row rows[] = {
      {"before reading", R"("$start":[{"stderr":"Error: Cannot find module 'pi-ai'\n"},{"exit":1}])",
       "exited with code 1", "Error: Cannot find module 'pi-ai'"},
      {"mid-request",
       R"("ask":{"steps":[{"send":{"id":"$id","event":"progress"}},{"stderr":"cannot reach the model service\n"},{"exit":1}]})",
       "exited with code 1", "cannot reach the model service"},
      {"mid-request, by a signal",
       R"("ask":{"steps":[{"stderr":"about to crash\n"},{"signal":"SIGTERM"}]})", "ended by SIGTERM",
       "about to crash"},
      {"mid-request, killed by itself",
       R"("ask":{"steps":[{"stderr":"allocating the whole context\n"},{"signal":"SIGKILL"}]})",
       "ended by SIGKILL: the system may have run out of memory", "allocating the whole context"},
      {"before reading, killed by itself", R"("$start":[{"stderr":"loading the models\n"},{"signal":"SIGKILL"}])",
       "ended by SIGKILL: the system may have run out of memory", "loading the models"},
      {"mid-request, silent", R"("ask":{"steps":[{"exit":7}]})", "exited with code 7",
       "it wrote nothing to standard error"},
      {"mid-request, naming a secret",
       R"("ask":{"steps":[{"stderr":"key sk-test-4711-secret refused\n"},{"exit":2}]})", "exited with code 2",
       "key [redacted] refused"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    WorkerRoot root(std::string(R"({"hang":{"steps":[]},)") + r.scenario + "}");
    auto p = start(root);
    ASSERT_TRUE(p);
    auto open = p->send(op("hang"));
    auto reply = p->call(op("ask"));
    expect_gone(reply);
    ASSERT_TRUE(reply.error().details);
    const std::string& details = *reply.error().details;
    EXPECT_NE(details.find((root.path() / "providers" / "pi-worker.mjs").string()), std::string::npos) << details;
    EXPECT_NE(details.find(r.exit), std::string::npos) << details;
    EXPECT_NE(details.find(r.words), std::string::npos) << details;
    EXPECT_EQ(details.find("sk-test-4711-secret"), std::string::npos) << details;
    EXPECT_EQ(details.find("ended by the studio"), std::string::npos) << details;
    // The other open request and a later one end the same way.
    if (open) {
      auto waited = p->wait(*open);
      expect_gone(waited);
      EXPECT_EQ(waited.error().details, reply.error().details);
    }
    auto after = p->call(op("after"));
    expect_gone(after);
    EXPECT_EQ(after.error().details, reply.error().details);
  }
}

// A worker that exits is reaped when its output ends, while the handle is still held and without
// another call.
TEST(ProviderProcess, AWorkerThatExitsIsReapedAtOnce) {
  WorkerRoot root(R"({"die":{"steps":[{"exit":0}]}})");
  auto p = start(root);
  ASSERT_TRUE(p);
  std::uint64_t pid = pid_of(*p);
  ASSERT_GT(pid, 0u);
  auto id = p->send(op("die"));
  ASSERT_TRUE(id);
  expect_gone(p->wait(*id));
  // Not even a zombie is left.
  EXPECT_TRUE(zo_test::eventually([&] { return process_gone(pid); }, kWaitSeconds));
  EXPECT_TRUE(p->is_closed());
}

TEST(ProviderProcess, AReplyWrittenJustBeforeTheExitIsStillReturned) {
  WorkerRoot root(R"({"last":{"steps":[{"send":{"id":"$id","event":"chat_result","text":"bye"}},{"exit":0}]}})");
  auto p = start(root);
  ASSERT_TRUE(p);
  auto reply = p->call(op("last"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ((*reply)["text"], json::Value("bye"));
}

TEST(ProviderProcess, WritingToAWorkerThatNoLongerReadsIsTheWorkersEnd) {
  // The worker closes its input, answers, and keeps running.
  WorkerRoot root(R"({"deaf":{"steps":[{"close_stdin":true},{"send":{"id":"$id","event":"status"}}]}})");
  auto p = start(root);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->call(op("deaf")));
  auto after = p->call(op("after"));
  expect_gone(after);
  // It is killed, and the error says so: the studio's kill, not a guess at the system's.
  if (!after) {
    EXPECT_NE(after.error().details.value_or("").find(" ended by SIGKILL (ended by the studio: it no longer read its input)"),
              std::string::npos)
        << after.error().to_string();
  }
  EXPECT_TRUE(p->is_closed());
}

// A worker that stops reading while a long line goes out: the write ends, by the (shortened) limit
// or by the run's stop flag, the worker is killed, and the caller is not held for ever.
TEST(ProviderProcess, AWriteThatMakesNoProgressEndsTheWorker) {
  struct Case {
    const char* name;
    const char* limit_ms;
    bool stop;  // the stop flag is set while the write is blocked
    const char* code;
  };
  const std::vector<Case> cases = {
      {"limit", "300", false, "tool_unavailable"},
      {"stop flag", "600000", true, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zo_test::ScopedEnv limit("ZORVANE_PROVIDER_WRITE_LIMIT_MS", c.limit_ms);
    WorkerRoot root(R"({"pause":{"steps":[{"stop_reading":true},{"send":{"id":"$id","event":"status"}}]}})");
    auto p = start(root);
    ASSERT_TRUE(p);
    std::uint64_t pid = pid_of(*p);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    p->stop_with(stop);
    ASSERT_TRUE(p->call(op("pause")));
    std::thread stopper;
    if (c.stop) stopper = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop->store(true);
    });
    auto begun = std::chrono::steady_clock::now();
    auto sent = p->send(op("big", {{"text", std::string(8u << 20, 'x')}}));
    if (stopper.joinable()) stopper.join();
    // Generous: only a write that never ends could take this long.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, c.code);
    EXPECT_TRUE(p->is_closed());
    EXPECT_TRUE(process_gone(pid));
  }
}

TEST(ProviderProcess, DroppingTheLastHandleKillsAndReapsAHungWorker) {
  WorkerRoot root(R"({"hang":{"steps":[]}})");
  auto p = start(root);
  ASSERT_TRUE(p);
  std::uint64_t pid = pid_of(*p);
  ASSERT_GT(pid, 0u);
  ASSERT_TRUE(p->send(op("hang")));
  EXPECT_FALSE(process_gone(pid));
  p.reset();
  // Killed and reaped: not even a zombie is left.
  EXPECT_TRUE(process_gone(pid));
}

TEST(ProviderProcess, KillFromAnotherThreadEndsEveryWaiter) {
  WorkerRoot root(R"({"hang":{"steps":[]}})");
  auto p = start(root);
  ASSERT_TRUE(p);
  std::uint64_t pid = pid_of(*p);
  constexpr int kWaiters = 3;
  std::vector<Result<json::Value>> results(kWaiters);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) waiters.emplace_back([&, i] { results[i] = p->call(op("hang")); });
  ASSERT_TRUE(zo_test::eventually([&] { return root.request_lines().size() == 1 + kWaiters; }, kWaitSeconds));
  p->kill();
  for (auto& t : waiters) t.join();
  for (const auto& r : results) expect_gone(r);
  EXPECT_TRUE(p->is_closed());
  EXPECT_TRUE(process_gone(pid));
  expect_gone(p->call(op("later")));
}

// A stopped run ends its model call: the waiting call returns cancelled, the worker is gone, and
// a call made after the stop never reaches a worker.
TEST(ProviderProcess, TheRunsStopFlagEndsItsCallAndKillsTheWorker) {
  WorkerRoot root(R"({"hang":{"steps":[]}})");
  auto p = start(root);
  ASSERT_TRUE(p);
  std::uint64_t pid = pid_of(*p);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  p->stop_with(stop);
  Result<json::Value> waiting;
  std::thread caller([&] { waiting = p->call(op("hang")); });
  ASSERT_TRUE(zo_test::eventually([&] { return root.request_lines().size() == 2; }, kWaitSeconds));
  stop->store(true);
  caller.join();
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().code, "cancelled");
  EXPECT_EQ(waiting.error().message, "已停止");
  EXPECT_TRUE(p->is_closed());
  EXPECT_TRUE(process_gone(pid));

  auto later = p->call(op("later"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().code, "cancelled");
  EXPECT_EQ(root.request_lines().size(), 2u);
}

// A worker that reads a long line only slowly: the line ends the worker once it is not through
// within its own bound, though every piece goes before the write limit; a request waiting for the
// input meanwhile gives up when its caller has gone, when the run is stopped or after the write
// limit, without waiting for the long line.
TEST(ProviderProcess, ASlowlyReadLineIsBoundedAndNoOneWaitsForItUnbounded) {
  struct Case {
    const char* name;
    bool wanted;  // the waiting caller still wants its request
    bool stop;    // the run's stop flag is set while it waits
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"caller gone", false, false, "cancelled", "已停止"},
      {"run stopped", true, true, "cancelled", "已停止"},
      {"waited the write limit", true, false, "tool_unavailable", "模型请求失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zo_test::ScopedEnv limit("ZORVANE_PROVIDER_WRITE_LIMIT_MS", "1500");
    // 4 KiB every 300 ms: each piece of a line goes well within the limit, 2 MiB would take minutes.
    WorkerRoot root(R"({"$read":{"bytes":4096,"every_ms":300}})");
    auto p = start(root);
    ASSERT_TRUE(p);
    std::uint64_t pid = pid_of(*p);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    p->stop_with(stop);
    Result<std::string> long_line = std::string();
    auto begun = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point line_ended;
    std::thread writer([&] {
      long_line = p->send(op("big", {{"text", std::string(2u << 20, 'x')}}));
      line_ended = std::chrono::steady_clock::now();
    });
    // The long line holds the input.
    EXPECT_TRUE(zo_test::eventually([&] { return zo_test::unfinished_line_bytes(root.path() / "providers") > 0; },
                                    kWaitSeconds));

    std::thread stopper;
    if (c.stop) stopper = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop->store(true);
    });
    auto waited = p->send_while(op("status"), [&] { return c.wanted; });
    auto given_up = std::chrono::steady_clock::now();
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().code, c.code);
    EXPECT_EQ(waited.error().message, c.message);

    writer.join();
    // Given up while the long line still went out, a good second before its end (a stopped run
    // ends that line too).
    if (!c.stop) {
      EXPECT_LT(given_up, line_ended - std::chrono::seconds(1));
    }
    // Generous: the line's bound is 3.5 s here, reading it whole would take minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
    ASSERT_FALSE(long_line);
    EXPECT_TRUE(long_line.error().code == "tool_unavailable" || long_line.error().code == "cancelled")
        << long_line.error().to_string();
    EXPECT_TRUE(p->is_closed());
    EXPECT_TRUE(zo_test::eventually([&] { return process_gone(pid); }, kWaitSeconds));
  }
}

// Events on long lines: progress is kept small (its name and size) and the kept tail is bounded
// in bytes; a reply over the reply bounds fails its request before it is parsed, and the worker
// goes on serving.
TEST(ProviderProcess, LongEventsAreKeptSmallAndOversizedRepliesFail) {
  auto progress = [](int count, std::size_t pad) {
    std::string steps;
    for (int i = 0; i < count; ++i)
      steps += R"({"send":{"id":"$id","event":"progress","n":)" + std::to_string(i) + R"(},"pad":)" +
               std::to_string(pad) + "},";
    return steps;
  };
  struct Case {
    const char* name;
    std::string steps;
    bool replied;   // the reply comes back, else the request fails as too large
    int latest_n;   // "n" of the latest progress kept whole, -1: none is
  };
  const std::string status = R"({"send":{"id":"$id","event":"status"}})";
  const std::vector<Case> cases = {
      {"progress over the event bound", progress(3, zo_provider::kKeptEventBytes + 1000) + status, true, -1},
      {"progress beyond the tail's bytes", progress(12, zo_provider::kKeptEventBytes - 1000) + status, true, 11},
      {"a long reply within the bounds", R"({"send":{"id":"$id","event":"status"},"zeros":400000})", true, -1},
      {"a reply over the text bound",
       R"({"send":{"id":"$id","event":"status"},"pad":)" + std::to_string(zo_provider::kMaxReplyBytes + 1) + "}", false,
       -1},
      {"a reply over the value bound",
       R"({"send":{"id":"$id","event":"status"},"zeros":)" + std::to_string(zo_provider::kMaxReplyValues + 1) + "}",
       false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream(c.steps);
    ASSERT_TRUE(stream.p && stream.id);
    auto& p = stream.p;
    auto& id = stream.id;
    auto reply = p->wait(*id);
    auto kept = p->events(*id);
    ASSERT_TRUE(kept);
    std::size_t tail_bytes = 0;
    int latest_n = -1;
    for (const auto& e : *kept) {
      if (e == (reply ? *reply : json::Value())) continue;
      if (!reply && e["event"] == json::Value("error")) continue;
      auto text = json::write_value(e);
      ASSERT_TRUE(text);
      tail_bytes += text->size();
      // Kept whole only when short, else as its name and size.
      EXPECT_LE(text->size(), zo_provider::kKeptEventBytes);
      if (const json::Value* n = e.find("n")) latest_n = static_cast<int>(n->as_u64());
      if (!e.find("n")) {
        EXPECT_TRUE(e.find("size") && e.find("event") && !e.find("text")) << *text;
      }
    }
    EXPECT_LE(tail_bytes, zo_provider::kKeptTailBytes + zo_provider::kKeptEventBytes);
    EXPECT_EQ(latest_n, c.latest_n);
    if (c.replied) {
      ASSERT_TRUE(reply) << reply.error().to_string();
      if (const json::Value* zeros = reply->find("zeros")) {
        EXPECT_EQ(zeros->as_array().size(), 400000u);
      }
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code, "tool_unavailable");
      EXPECT_EQ(reply.error().message, "模型请求失败");
      ASSERT_TRUE(reply.error().details.has_value());
      EXPECT_NE(reply.error().details->find("回复过大"), std::string::npos);
    }
    p->forget(*id);
    EXPECT_FALSE(p->is_closed());
    EXPECT_TRUE(p->call(op("after")));
  }
}

// A reply line that cannot be read but names its request at its start fails that request at
// once; the worker goes on serving.
TEST(ProviderProcess, AnUnreadableReplyFailsItsRequestAtOnce) {
  struct Case {
    const char* name;
    const char* steps;
  };
  const std::vector<Case> cases = {
      {"cut", R"([{"send":{"id":"$id","event":"status"},"end":"}x\n"}])"},
      {"not UTF-8", R"([{"send":{"id":"$id","event":"status"},"end":""},{"hex":"ff0a"}])"},
      {"longer than the line limit", R"([{"send":{"id":"$id","event":"status"},"pad":67200000}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRoot root(std::string(R"({"bad":{"steps":)") + c.steps + "}}");
    auto p = start(root);
    ASSERT_TRUE(p);
    auto r = p->call(op("bad"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "tool_unavailable");
    EXPECT_TRUE(r.error().details.has_value());
    EXPECT_FALSE(p->is_closed());
    EXPECT_TRUE(p->call(op("after")));
  }
}

TEST(ProviderProcess, BadLinesAreDroppedAndReadingGoesOn) {
  std::string deep127 = std::string(126, '[') + std::string(126, ']');
  std::string deep128 = std::string(128, '[') + std::string(128, ']');
  WorkerRoot root(R"({"noisy":{"steps":[
      {"raw":"warning: model list is stale\n"},
      {"hex":"7b226964223a22ff227d0a"},
      {"raw":")" + deep128 + R"(\n"},
      {"raw":"{\"id\":1} trailing\n"},
      {"send":{"id":"$id","event":"chat_result","deep":)" + deep127 + R"(}}]},
    "big":{"steps":[{"send":{"id":"$id","event":"chat_result"},"pad":5000000}]}})");
  auto p = start(root);
  ASSERT_TRUE(p);
  auto hung = p->send(op("other"));  // in flight while the bad lines pass
  ASSERT_TRUE(hung);
  auto reply = p->call(op("noisy"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_TRUE((*reply)["deep"].is_array());
  EXPECT_FALSE(p->is_closed());
  EXPECT_TRUE(p->wait(*hung));
  auto big = p->call(op("big"));
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ((*big)["text"].as_string().size(), 5000000u);
}

TEST(ProviderProcess, AWorkerThatCannotStartIsToolUnavailable) {
  zo_test::TempDir bin;
  write_text(bin.path / "plain" / "node", "#!/bin/sh\n");  // not executable
  write_text(bin.path / "garbage" / "node", "not a program");
  std::filesystem::permissions(bin.path / "garbage" / "node", std::filesystem::perms::owner_all);
  auto system_node = zo_basics::find_program("node");
  ASSERT_TRUE(system_node);
  struct Row {
    const char* label;
    std::string path;
    bool script;
  };
  const Row rows[] = {
      {"no node on PATH", (bin.path / "empty").string(), true},
      {"a node that is not executable", (bin.path / "plain").string(), true},
      {"a node that cannot be run", (bin.path / "garbage").string(), true},
      {"no worker script", system_node->parent_path().string(), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    WorkerRoot root;
    if (!r.script) std::filesystem::remove(root.path() / "providers" / "pi-worker.mjs");
    zo_test::ScopedEnv path("PATH", r.path);
    auto p = ProviderProcess::start(root.path());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, "tool_unavailable");
    EXPECT_EQ(p.error().message, "无法启动本地模型适配进程");
    // The worker script is named where it was looked for; a start failure keeps no other cause.
    EXPECT_EQ(p.error().details,
              r.script ? std::nullopt : std::optional((root.path() / "providers" / "pi-worker.mjs").string()));
  }
  auto missing_root = ProviderProcess::start(bin.path / "no-such-root");
  ASSERT_FALSE(missing_root);
  EXPECT_EQ(missing_root.error().code, "io_error");
}

TEST(ProviderProcess, TheWorkerRunsInTheCanonicalRootWithoutSecrets) {
  WorkerRoot root;
  std::filesystem::create_directory_symlink(root.path(), root.path() / "link");
  zo_test::ScopedEnv token("ZORVANE_TOKEN", "studio-secret"), key("ZO_TEST_SERVICE_API_KEY", "k"),
      proxy("HTTPS_PROXY", "http://proxy.invalid:3128"), stale_root("ZORVANE_ROOT", "/elsewhere"),
      no_proxy("NODE_USE_ENV_PROXY", "0");
  auto p = ProviderProcess::start(root.path() / "link");
  ASSERT_TRUE(p) << p.error().to_string();
  auto seen = root.start_of(pid_of(**p));
  const json::Value& env = seen["env"];
  EXPECT_EQ(seen["cwd"], json::Value(root.path().string()));
  EXPECT_EQ(env["ZORVANE_ROOT"], json::Value(root.path().string()));
  EXPECT_EQ(env["NODE_USE_ENV_PROXY"], json::Value("1"));
  EXPECT_EQ(env["HTTPS_PROXY"], json::Value("http://proxy.invalid:3128"));
  EXPECT_FALSE(env.find("ZORVANE_TOKEN"));
  EXPECT_FALSE(env.find("ZO_TEST_SERVICE_API_KEY"));
  for (const auto& line : root.request_lines()) EXPECT_EQ(line.find("studio-secret"), std::string::npos);
}

// The pipe inodes ("pipe:[…]") among a process's open descriptors.
std::set<std::string> pipes_of(std::uint64_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) out.insert(target.string());
  }
  return out;
}

TEST(ProviderProcess, ASecondWorkerHoldsNoPipeOfTheFirst) {
  WorkerRoot root_a(R"({"quit":{"steps":[{"exit":0}]}})"), root_b;
  auto a = start(root_a);
  ASSERT_TRUE(a);
  std::uint64_t pid_a = pid_of(*a);
  auto a_ends = pipes_of(pid_a);
  auto b = start(root_b);
  ASSERT_TRUE(b);
  std::uint64_t pid_b = pid_of(*b);
  std::string a_in = std::filesystem::read_symlink("/proc/" + std::to_string(pid_a) + "/fd/0").string();
  std::string a_out = std::filesystem::read_symlink("/proc/" + std::to_string(pid_a) + "/fd/1").string();
  auto b_pipes = pipes_of(pid_b);
  EXPECT_FALSE(b_pipes.contains(a_in));
  EXPECT_FALSE(b_pipes.contains(a_out));
  // The first worker's end is seen while the second one runs on.
  expect_gone(a->call(op("quit")));
  EXPECT_TRUE(a->is_closed());
  EXPECT_FALSE(b->is_closed());
  EXPECT_TRUE(b->call(op("still")));
}

TEST(ProviderProcess, QuotaReadingsOfRepliesReachTheSink) {
  WorkerRoot root(R"({
    "obj":{"steps":[{"send":{"id":"$id","event":"chat_result","subscription_quota":{"five_hour":0.5}}}]},
    "arr":{"steps":[{"send":{"id":"$id","event":"status","subscription_quota":[1,2]}}]},
    "bad":{"steps":[{"send":{"id":"$id","event":"chat_result","subscription_quota":"full"}}]},
    "err":{"steps":[{"send":{"id":"$id","event":"error","subscription_quota":[3,4]}}]}})");
  auto p = start(root);
  ASSERT_TRUE(p);
  std::vector<SubscriptionQuota> first, second;
  p->set_quota_sink([&](const SubscriptionQuota& q) { first.push_back(q); });
  EXPECT_TRUE(p->call(op("obj")));
  EXPECT_TRUE(p->call(op("bad")));  // ignored, the reply still returned
  EXPECT_FALSE(p->call(op("err")));  // errors carry no reading
  p->set_quota_sink([&](const SubscriptionQuota& q) { second.push_back(q); });
  EXPECT_TRUE(p->call(op("arr")));
  EXPECT_EQ(first, (std::vector<SubscriptionQuota>{{0.5, std::nullopt}}));
  EXPECT_EQ(second, (std::vector<SubscriptionQuota>{{1.0, 2.0}}));
}

// A polled sign-in whose reply fails, or whose worker goes, ends with the error as its last event,
// and no event of it bears the name of the reply it did not get.
TEST(ProviderProcess, APolledRequestWhoseReplyFailsEndsWithTheErrorEvent) {
  const std::string question = R"({"send":{"id":"$id","event":"question","text":"code?"}},)";
  const std::string reply = R"({"send":{"id":"$id","event":"logged_in","user":"someone"})";
  struct Case {
    const char* name;
    std::string steps;
    const char* message;
    bool details;
  };
  const std::vector<Case> cases = {
      {"a cut-off reply", question + reply + R"(,"cut":5}, {"send":{"id":"$id","event":"progress"}})", "模型请求失败",
       true},
      {"a reply cut off by the worker's exit", question + reply + R"(,"cut":5,"end":""},{"exit":0})", "模型请求失败",
       true},
      {"a reply over the text bound", question + reply + R"(,"pad":)" + std::to_string(zo_provider::kMaxReplyBytes + 1) + "}",
       "模型请求失败", true},
      {"a reply over the value bound",
       question + reply + R"(,"zeros":)" + std::to_string(zo_provider::kMaxReplyValues + 1) + "}", "模型请求失败", true},
      {"a reply over the line limit", question + reply + R"(,"pad":67200000})", "模型请求失败", true},
      {"the worker exits", question + R"({"exit":1})", "模型适配进程已退出", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRoot root(R"({"login":{"steps":[)" + c.steps + "]}}");
    auto p = start(root);
    ASSERT_TRUE(p);
    auto id = p->send(op("login"));
    ASSERT_TRUE(id) << id.error().to_string();
    // Polled only: the last event ends the request.
    std::vector<json::Value> events;
    ASSERT_TRUE(zo_test::eventually([&] {
      events = p->events(*id).value_or(std::vector<json::Value>{});
      return !events.empty() && events.back()["event"] == json::Value("error");
    }, kWaitSeconds));
    expect_error_event(events.back(), *id, c.message, c.details);
    EXPECT_EQ(events.front()["event"], json::Value("question"));
    for (const auto& e : events) EXPECT_NE(e["event"], json::Value("logged_in")) << json::write_value(e).value_or("");
    // A waiter learns the same.
    auto waited = p->wait(*id);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().code, "tool_unavailable");
    EXPECT_EQ(waited.error().message, c.message);
    EXPECT_EQ(waited.error().details, events.back()["details"].is_string()
                                          ? std::optional(events.back()["details"].as_string())
                                          : std::nullopt);
  }
}

// A worker killed because it stopped reading ends the polled request of another caller with the
// error event too.
TEST(ProviderProcess, AWriteLimitKillEndsAPolledRequestWithTheErrorEvent) {
  zo_test::ScopedEnv limit("ZORVANE_PROVIDER_WRITE_LIMIT_MS", "300");
  WorkerRoot root(R"({"login":{"steps":[{"send":{"id":"$id","event":"question"}},{"stop_reading":true}]}})");
  auto p = start(root);
  ASSERT_TRUE(p);
  auto id = p->send(op("login"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(zo_test::eventually([&] { return !p->events(*id).value_or(std::vector<json::Value>{}).empty(); },
                                  kWaitSeconds));
  auto big = p->send(op("answer", {{"value", std::string(4u << 20, 'x')}}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "模型适配进程已退出");
  auto events = p->events(*id);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  expect_error_event(events->back(), *id, "模型适配进程已退出", true);
  EXPECT_NE(events->back()["details"].as_string().find("was not read within"), std::string::npos)
      << events->back()["details"].as_string();
}

// The events kept whole for all requests together are bounded: the oldest non-terminal ones, of
// any request, go first; a reply that still does not fit is kept as its stub and fails its request;
// room comes back when a request is forgotten.
TEST(ProviderProcess, TheEventsOfAllRequestsTogetherAreBounded) {
  zo_test::ScopedEnv kept("ZORVANE_PROVIDER_KEPT_BYTES", "150000");
  WorkerRoot root(R"({
    "progress":{"steps":[{"send":{"id":"$id","event":"progress"},"pad":60000},{"send":{"id":"$id","event":"status"}}]},
    "reply":{"steps":[{"send":{"id":"$id","event":"status"},"pad":100000}]}})");
  auto p = start(root);
  ASSERT_TRUE(p);
  auto send = [&](const char* name) {
    auto id = p->send(op(name));
    EXPECT_TRUE(id);
    return id.value_or("");
  };
  auto names = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : p->events(id).value_or(std::vector<json::Value>{})) out.push_back(e["event"].as_string());
    return out;
  };
  using Names = std::vector<std::string>;
  // Two progress events fit; a third pushes out the oldest.
  std::string a = send("progress"), b = send("progress"), c = send("progress");
  for (const auto& id : {a, b, c}) ASSERT_TRUE(p->wait(id));
  EXPECT_EQ(names(a), (Names{"status"}));
  EXPECT_EQ(names(b), (Names{"progress", "status"}));
  EXPECT_EQ(names(c), (Names{"progress", "status"}));
  // A reply takes the room of the progress kept; replies are never dropped for another's.
  std::string d = send("reply");
  auto first = p->wait(d);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ((*first)["text"].as_string().size(), 100000u);
  EXPECT_EQ(names(b), (Names{"status"}));
  EXPECT_EQ(names(c), (Names{"status"}));
  std::string e = send("reply");
  auto second = p->wait(e);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "tool_unavailable");
  EXPECT_EQ(second.error().message, "模型请求失败");
  ASSERT_TRUE(second.error().details);
  EXPECT_NE(second.error().details->find("保留上限"), std::string::npos) << *second.error().details;
  EXPECT_EQ(names(e), (Names{"oversized", "error"}));
  EXPECT_GT(p->events(e)->front()["size"].as_u64(), 100000u);
  EXPECT_EQ(names(d), (Names{"status"}));
  // Forgotten, the first reply makes room for the next.
  p->forget(d);
  std::string f = send("reply");
  EXPECT_TRUE(p->wait(f));
  EXPECT_FALSE(p->is_closed());
}

// An event of many short texts holds far more memory than 40 bytes a value: two such events, well
// under the bound by that count, do not both stay; the older one goes.
TEST(ProviderProcess, AnEventWeighsTheMemoryItsTreeHolds) {
  zo_test::ScopedEnv kept("ZORVANE_PROVIDER_KEPT_BYTES", "250000");
  // 1,500 texts of 20 characters: a line of about 34 KB and 1,501 values (60 KB at 40 bytes a
  // value), but the array's slots and each text's own block hold well over 125 KB.
  std::string words;
  for (int i = 0; i < 1500; ++i) words += fmt::format("{}\"w{:019}\"", i ? "," : "", i);
  WorkerRoot root(R"({"progress":{"steps":[{"send":{"id":"$id","event":"progress","words":[)" + words +
                  R"(]}},{"send":{"id":"$id","event":"status"}}]}})");
  auto p = start(root);
  ASSERT_TRUE(p);
  auto names = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : p->events(id).value_or(std::vector<json::Value>{})) out.push_back(e["event"].as_string());
    return out;
  };
  auto a = p->send(op("progress"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(p->wait(*a));
  auto b = p->send(op("progress"));
  ASSERT_TRUE(b);
  ASSERT_TRUE(p->wait(*b));
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(*a), (Names{"status"}));
  EXPECT_EQ(names(*b), (Names{"progress", "status"}));
  // The newer one is kept whole.
  EXPECT_EQ(p->events(*b)->front()["words"].as_array().size(), 1500u);
}

}  // namespace
