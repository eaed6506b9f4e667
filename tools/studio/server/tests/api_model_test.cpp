// The model and provider routes through real HTTP, against the fake provider worker.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_support.hpp"
#include "zo_observability/files.hpp"
#include "zo_studio/routes_model.hpp"
#include "zo_test/fake_provider_worker.hpp"

namespace {

using zo_contracts::json::Value;
using zo_test::HttpAnswer;
using zo_test::Studio;

constexpr const char* kApiKey = "sk-live-5ecret-key-0042";
constexpr const char* kSignInCode = "sign-in-code-77731";

// Status-like ops answer their terminal event with the provider in the request, and every
// waited answer names claude-code as the selected provider unless the request asks for another.
constexpr const char* kScenario = R"({
  "status": {"steps": [{"send": {"id": "$id", "event": "status", "selected_provider": "claude-code",
                                 "subscription_quota": {"five_hour": 9}}}]},
  "configure": {"steps": [{"send": {"id": "$id", "event": "configured", "selected_provider": "claude-code"}}]},
  "clear_api_key": {"steps": [{"send": {"id": "$id", "event": "status", "selected_provider": "claude-code"}}]},
  "logout": {"steps": [{"send": {"id": "$id", "event": "error", "code": "model_error", "detail": "not signed in"}}]},
  "login": {"gather": 2, "steps": [{"send": {"id": "$id", "event": "question", "text": "code?"}}]}
})";

struct ModelStudio {
  Studio studio;
  std::vector<HttpAnswer> answers;  // every answer seen, for the secrets check

  explicit ModelStudio(const std::string& scenario = kScenario, std::vector<std::string> env = {}) {
    zo_test::write_text(studio.dir.path / "providers" / "pi-worker.mjs", zo_test::kFakeWorker);
    zo_test::write_text(studio.dir.path / "providers" / "scenario.json", scenario);
    studio.start(std::move(env));
  }
  HttpAnswer call(std::string_view method, std::string_view target, std::optional<std::string> body = std::nullopt) {
    answers.push_back(studio.request(method, target, std::move(body), body ? "application/json" : ""));
    return answers.back();
  }
  // The request lines the worker received, as JSON, without "id" and "protocol".
  std::vector<Value> received() const {
    std::vector<Value> out;
    std::istringstream in(zo_test::read_text(studio.dir.path / "providers" / "requests.log"));
    for (std::string line; std::getline(in, line);) {
      auto v = zo_contracts::json::parse_value(line);
      if (!v) continue;
      v->erase("id");
      v->erase("protocol");
      out.push_back(std::move(*v));
    }
    return out;
  }
  // Records a finished run that carries a quota reading; its updated_ms.
  std::uint64_t record_quota(zo_contracts::SubscriptionQuota quota) const {
    auto files = zo_observability::files::RunFiles::open(studio.dir.path);
    EXPECT_TRUE(files);
    zo_contracts::RunRecord run;
    run.id = "quota-run";
    run.task_id = "p";
    run.operation = "creative_plan";
    run.status = zo_contracts::RunStatus::succeeded;
    run.started_ms = 1000;
    run.updated_ms = 2000;
    run.subscription_quota = zo_contracts::SubscriptionQuotaSpan{quota, quota};
    EXPECT_TRUE(files->save_run(run));
    return run.updated_ms;
  }
};

Value parse(std::string_view text) { return *zo_contracts::json::parse_value(text); }

TEST(ModelRoutes, WaitedRequestsReachTheProviderAndAnswerItsEvent) {
  ModelStudio m;
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> body;
    unsigned status;
    const char* answer;               // the whole answer (status 200) or its error code
    std::optional<std::string> sent;  // what the worker receives; nothing is sent without it
  };
  const std::string with_key = std::string(R"(,"api_key":")") + kApiKey + "\"}";
  const std::vector<Case> cases = {
      // Without a recorded quota the provider's own member passes through.
      {"GET", "/api/model/status", std::nullopt, 200,
       R"({"event":"status","id":"*","selected_provider":"claude-code","subscription_quota":{"five_hour":9}})",
       R"({"op":"status","provider":null})"},
      {"GET", "/api/model/status?provider=open%2Dai&x=1", std::nullopt, 200, "",
       R"({"op":"status","provider":"open-ai"})"},
      // A provider is named by a plain id: nothing else reaches the worker.
      {"GET", "/api/model/status?provider=", std::nullopt, 400, "invalid_request", std::nullopt},
      {"GET", "/api/model/status?provider=open%20ai", std::nullopt, 400, "invalid_request", std::nullopt},
      {"GET", "/api/model/status?provider=..%2F..%2F..%2Fsecret.txt", std::nullopt, 400, "invalid_request",
       std::nullopt},
      {"POST", "/api/model/configure", R"({"provider":"../../../secret.txt"})", 400, "invalid_request", std::nullopt},
      {"DELETE", "/api/model/api-key/..%2F..%2F..%2Fsecret.txt", std::nullopt, 400, "invalid_request", std::nullopt},
      {"DELETE", "/api/model/api-key/..", std::nullopt, 400, "invalid_request", std::nullopt},
      {"DELETE", "/api/model/api-key/open%20ai", std::nullopt, 400, "invalid_request", std::nullopt},
      {"GET", "/api/model/status?provider=a&provider=b", std::nullopt, 400, "", std::nullopt},
      {"POST", "/api/model/configure", "[1,2]", 400, "invalid_request", std::nullopt},
      {"POST", "/api/model/configure", "{", 400, "invalid_request", std::nullopt},
      // The client's "op" is replaced; every other member passes as it is.
      {"POST", "/api/model/configure", R"({"op":"x","provider":"p")" + with_key, 200,
       R"({"event":"configured","id":"*","selected_provider":"claude-code"})",
       R"({"op":"configure","provider":"p")" + with_key},
      {"DELETE", "/api/model/api-key/open%2Dai", std::nullopt, 200, "",
       R"({"op":"clear_api_key","provider":"open-ai"})"},
      // A provider "error" event is the error of the route.
      {"POST", "/api/model/logout", std::nullopt, 400, "model_error", R"({"op":"logout"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::size_t before = m.received().size();
    HttpAnswer a = m.call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    std::string answer = c.answer;
    if (c.status != 200) {
      if (!answer.empty()) {
        EXPECT_EQ(a.code(), answer);
      }
    } else if (!answer.empty()) {
      Value got = a.json();
      ASSERT_TRUE(got.is_object());
      got.set("id", "*");
      EXPECT_EQ(got, parse(answer)) << a.body;
    }
    auto received = m.received();
    if (!c.sent) {
      EXPECT_EQ(received.size(), before);
    } else {
      ASSERT_EQ(received.size(), before + 1);
      EXPECT_EQ(received.back(), parse(*c.sent));
    }
  }
  auto configured = m.call("POST", "/api/model/configure", R"({"x":1})");
  EXPECT_EQ(configured.json().find("subscription_quota"), nullptr);
  EXPECT_EQ(m.call("POST", "/api/model/configure", "[1,2]").json()["message"].as_string(), "模型配置无效");
}

TEST(ModelRoutes, TheRecordedQuotaJoinsOnlyClaudeCodeStatusAnswers) {
  ModelStudio m;
  std::uint64_t updated = m.record_quota({0.25, std::nullopt});
  Value quota = parse(R"({"five_hour":0.25,"seven_day":null})");
  quota.set("updated_ms", updated);
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> body;
    bool with_quota;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/model/status", std::nullopt, true},
      {"POST", "/api/model/configure", R"({"provider":"claude-code"})", true},
      // The api-key route answers the status without the quota step.
      {"DELETE", "/api/model/api-key/claude-code", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpAnswer a = m.call(c.method, c.target, c.body);
    ASSERT_EQ(a.status, 200u) << a.body;
    Value status = a.json();
    const Value* got = status.find("subscription_quota");
    if (c.with_quota) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, quota) << a.body;
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
  Value other = parse(R"({"selected_provider":"openai","subscription_quota":{"five_hour":1}})");
  EXPECT_EQ(zo_studio::with_subscription_quota(m.studio.dir.path, other), other);
  EXPECT_EQ(zo_studio::with_subscription_quota(m.studio.dir.path, Value("claude-code")), Value("claude-code"));
  // A run store that cannot be read leaves the status as it is.
  Value claude = parse(R"({"selected_provider":"claude-code"})");
  EXPECT_EQ(zo_studio::with_subscription_quota(m.studio.dir.path / "missing", claude), claude);
}

TEST(ModelRoutes, ASignInIsFollowedThroughItsRequestId) {
  ModelStudio m;
  auto login = m.call("POST", "/api/model/login");
  ASSERT_EQ(login.status, 200u) << login.body;
  std::string id = login.json()["id"].as_string();
  ASSERT_FALSE(id.empty());
  // The worker holds the first sign-in until a second comes: no event yet.
  auto none = m.call("GET", "/api/model/requests/" + id);
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.json(), Value::array());

  ASSERT_EQ(m.call("POST", "/api/model/login").status, 200u);
  HttpAnswer events;
  ASSERT_TRUE(zo_test::eventually([&] {
    events = m.call("GET", "/api/model/requests/" + id);
    return events.status == 200 && events.json().is_array() && !events.json().as_array().empty();
  }));
  EXPECT_EQ(events.json().as_array().at(0)["event"].as_string(), "question");
  // Polling copies the events: they are still there.
  EXPECT_EQ(m.call("GET", "/api/model/requests/" + id).json(), events.json());

  // An answer without "value" sends nothing.
  std::size_t before = m.received().size();
  auto refused = m.call("POST", "/api/model/requests/" + id + "/answer", "{}");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.code(), "invalid_request");
  EXPECT_EQ(m.received().size(), before);

  auto answered = m.call("POST", "/api/model/requests/" + id + "/answer", std::string(R"({"value":")") + kSignInCode + "\"}");
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.json(), parse(R"({"ok":true})"));
  auto cancelled = m.call("POST", "/api/model/requests/" + id + "/cancel");
  EXPECT_EQ(cancelled.json(), parse(R"({"ok":true})"));
  ASSERT_TRUE(zo_test::eventually([&] { return m.received().size() == before + 2; }));
  auto received = m.received();
  Value answer = parse(R"({"op":"answer"})");
  answer.set("request_id", id);
  answer.set("value", kSignInCode);
  EXPECT_EQ(received[before], answer);
  Value cancel = parse(R"({"op":"cancel"})");
  cancel.set("request_id", id);
  EXPECT_EQ(received[before + 1], cancel);

  // Discarding is acknowledged for known and unknown ids alike; a discarded id is unknown.
  for (const std::string& target : {id, std::string("never-issued")}) {
    SCOPED_TRACE(target);
    auto forgot = m.call("DELETE", "/api/model/requests/" + target);
    EXPECT_EQ(forgot.status, 200u);
    EXPECT_EQ(forgot.json(), parse(R"({"ok":true})"));
    auto gone = m.call("GET", "/api/model/requests/" + target);
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(gone.code(), "not_found");
    EXPECT_EQ(gone.json()["message"].as_string(), "模型请求不存在");
  }
}

// A polled sign-in whose reply fails, or whose worker goes, ends with the error event, in the
// API's error form, and shows no "logged_in"; once the worker is gone its events stay to poll,
// also after a later request started a new worker.
TEST(ModelRoutes, APolledSignInWhoseReplyFailsEndsWithTheErrorEvent) {
  const std::string question = R"({"send":{"id":"$id","event":"question","text":"code?"}},)";
  const std::string reply = R"({"send":{"id":"$id","event":"logged_in","user":"someone"})";
  struct Case {
    const char* name;
    std::string steps;
    const char* message;
    bool answered = false;  // a long answer is sent to a worker that stopped reading
  };
  const std::vector<Case> cases = {
      {"a cut-off reply", question + reply + R"(,"cut":5})", "模型请求失败"},
      {"a reply over the text bound", question + reply + R"(,"pad":16777300})", "模型请求失败"},
      {"a reply over the value bound", question + reply + R"(,"zeros":500001})", "模型请求失败"},
      {"a reply over the line limit", question + reply + R"(,"pad":67200000})", "模型请求失败"},
      {"the worker exits", question + R"({"exit":1})", "模型适配进程已退出"},
      {"the worker is killed at the write limit", question + R"({"stop_reading":true})", "模型适配进程已退出", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelStudio m(R"({"login":{"steps":[)" + c.steps + "]}}", {"ZORVANE_PROVIDER_WRITE_LIMIT_MS=300"});
    auto login = m.call("POST", "/api/model/login");
    ASSERT_EQ(login.status, 200u) << login.body;
    std::string id = login.json()["id"].as_string();
    auto poll = [&] { return m.call("GET", "/api/model/requests/" + id); };
    if (c.answered) {
      ASSERT_TRUE(zo_test::eventually([&] { return !poll().json().as_array().empty(); }));
      auto answered = m.call("POST", "/api/model/requests/" + id + "/answer",
                             R"({"value":")" + std::string(1u << 20, 'x') + "\"}");
      EXPECT_EQ(answered.code(), "tool_unavailable") << answered.body;
    }
    // Within a minute: a 64 MiB line takes the worker a while to write on a busy machine.
    HttpAnswer events;
    ASSERT_TRUE(zo_test::eventually(
        [&] {
          events = poll();
          return events.status == 200 && events.json().is_array() && !events.json().as_array().empty() &&
                 events.json().as_array().back()["event"] == Value("error");
        },
        60))
        << events.body;
    if (std::string(c.message) == "模型适配进程已退出") {
      // A new worker takes the old one's place; the sign-in's end is still there.
      m.call("GET", "/api/model/status");
      auto again = poll();
      ASSERT_EQ(again.status, 200u) << again.body;
      EXPECT_EQ(again.json(), events.json());
    }
    const Value got = events.json();
    const auto& list = got.as_array();
    EXPECT_EQ(list.front()["event"], Value("question"));
    for (const auto& e : list) EXPECT_NE(e["event"], Value("logged_in")) << events.body;
    const Value& last = list.back();
    EXPECT_EQ(last["id"], Value(id));
    EXPECT_EQ(last["code"], Value("tool_unavailable"));
    EXPECT_EQ(last["message"], Value(c.message));
    EXPECT_TRUE(last.find("details")) << events.body;
  }
}

TEST(ModelRoutes, SecretsGoToTheProviderOnly) {
  ModelStudio m;
  m.call("POST", "/api/model/configure", std::string(R"({"api_key":")") + kApiKey + "\"}");
  m.call("POST", "/api/model/configure", std::string(R"({"api_key":")") + kApiKey + "\"");  // malformed
  auto login = m.call("POST", "/api/model/login");
  std::string id = login.json()["id"].as_string();
  m.call("POST", "/api/model/requests/" + id + "/answer", std::string(R"({"value":")") + kSignInCode + "\"}");
  m.call("POST", "/api/model/requests/" + id + "/answer", std::string(R"({"value":")") + kSignInCode);  // malformed
  ASSERT_TRUE(zo_test::eventually([&] { return m.received().size() == 3; }));
  m.studio.stop();
  std::string out = zo_test::read_text(m.studio.dir.path / "out");
  std::string err = zo_test::read_text(m.studio.dir.path / "err");
  for (const char* secret : {kApiKey, kSignInCode}) {
    SCOPED_TRACE(secret);
    for (const auto& a : m.answers) EXPECT_EQ(a.body.find(secret), std::string::npos) << a.body;
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(err.find(secret), std::string::npos);
  }
}

// A key given to the worker that the worker echoes, on its standard error or in an error event, is
// redacted in the server's log and in the error the client reads, whatever the member that carried it.
TEST(ModelRoutes, AKeyTheWorkerEchoesStaysOutOfTheLogAndTheAnswers) {
  const std::string on_stderr = std::string(R"({"configure":{"steps":[{"stderr":"provider refused key )") + kApiKey +
                                R"(\n"},{"exit":3}]}})";
  const std::string in_event = std::string(R"({"configure":{"steps":[{"send":{"id":"$id","event":"error",)") +
                               R"("code":"model_error","detail":"bad key )" + kApiKey + R"("}}]}})";
  struct Row {
    const char* label;
    std::string scenario;
    std::string body;
    const char* code;
    const char* shown;   // in the answer
    bool logged;         // and in the server's log
  };
  const Row rows[] = {
      {"api_key, on stderr", on_stderr, std::string(R"({"provider":"p","api_key":")") + kApiKey + "\"}",
       "tool_unavailable", "provider refused key [redacted]", true},
      {"nested apiKey, on stderr", on_stderr,
       std::string(R"({"provider":"p","settings":{"apiKey":")") + kApiKey + "\"}}", "tool_unavailable",
       "provider refused key [redacted]", true},
      {"token, in an error event", in_event, std::string(R"({"token":")") + kApiKey + "\"}", "model_error",
       "bad key [redacted]", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ModelStudio m(r.scenario);
    auto a = m.call("POST", "/api/model/configure", r.body);
    EXPECT_EQ(a.code(), r.code) << a.body;
    EXPECT_NE(a.body.find(r.shown), std::string::npos) << a.body;
    m.studio.stop();
    std::string err = zo_test::read_text(m.studio.dir.path / "err");
    if (r.logged) {
      EXPECT_NE(err.find(r.shown), std::string::npos) << err;
    }
    EXPECT_EQ(err.find(kApiKey), std::string::npos) << err;
    for (const auto& answer : m.answers) EXPECT_EQ(answer.body.find(kApiKey), std::string::npos) << answer.body;
  }
}

// Writes to a worker that stopped reading are made on the blocking pool: while answers with large
// bodies are stuck (more than there are I/O threads), /api/health answers; the
// stuck calls end with tool_unavailable once the write limit has passed, and the slot then starts
// a new worker.
TEST(ModelRoutes, AWorkerThatStopsReadingHoldsNoIoThread) {
  Studio studio;
  unsigned processors = 0;
  studio.launcher = zo_test::on_processors(2, processors);
  zo_test::write_text(studio.dir.path / "providers" / "pi-worker.mjs", zo_test::kFakeWorker);
  zo_test::write_text(studio.dir.path / "providers" / "scenario.json",
                      R"({"status": {"steps": [{"stop_reading": true}, {"send": {"id": "$id", "event": "status"}}]}})");
  studio.start({"ZORVANE_PROVIDER_WRITE_LIMIT_MS=5000"});
  ASSERT_EQ(studio.get("/api/model/status").status, 200u);

  const std::string big = std::string(R"({"value":")") + std::string(1u << 20, 'x') + R"("})";
  const unsigned stuck = processors + 1;
  std::atomic<unsigned> done{0};
  std::vector<HttpAnswer> answers(stuck);
  std::vector<std::thread> callers;
  for (unsigned i = 0; i < stuck; ++i)
    callers.emplace_back([&, i] {
      answers[i] = studio.request("POST", "/api/model/requests/r/answer", big);
      ++done;
    });

  // Time for the calls to reach the server; the write limit is far longer.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int fd = zo_test::loopback_connect(studio.port);
  ASSERT_GE(fd, 0);
  zo_test::bound_reads(fd, 30);
  zo_test::send_all(fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            std::string(zo_test::kToken) + "\r\nConnection: close\r\n\r\n");
  HttpAnswer health = zo_test::parse_answer(zo_test::read_all(fd));
  unsigned done_at_health = done.load();
  ::close(fd);
  for (auto& t : callers) t.join();
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(done_at_health, 0u);
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 500u) << a.body;
    EXPECT_EQ(a.code(), "tool_unavailable") << a.body;
  }
  EXPECT_EQ(studio.get("/api/model/status").status, 200u);
}

// A worker that never answers a status or settings request holds its caller no longer than the
// settings limit: each waited route then fails with tool_unavailable, the limit in the details.
TEST(ModelRoutes, ASilentWorkerIsGivenUpAfterTheSettingsLimit) {
  ModelStudio m(R"({"status": {"steps": []}, "configure": {"steps": []}, "clear_api_key": {"steps": []},
                    "logout": {"steps": []}})",
                {"ZORVANE_PROVIDER_SETTINGS_LIMIT_MS=300"});
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"GET", "/api/model/status", std::nullopt},
      {"POST", "/api/model/configure", R"({"provider":"p"})"},
      {"DELETE", "/api/model/api-key/p", std::nullopt},
      {"POST", "/api/model/logout", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpAnswer a = m.call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 500u) << a.body;
    EXPECT_EQ(a.code(), "tool_unavailable") << a.body;
    EXPECT_EQ(a.json()["message"].as_string(), "模型请求失败");
    EXPECT_EQ(a.details(), "模型适配进程 300 毫秒内未回答");
  }
}

// Status polls against a worker that never answers them: callers that give up (close their
// connection) are let go at once and free their connection, and those that wait share one
// request in flight, so neither the connections nor the blocking pool fill and an import still
// runs beside them.
TEST(ModelRoutes, PollsOfASilentWorkerHoldNeitherConnectionsNorThePool) {
  zo_test::TempDir outside;
  std::filesystem::path folder = zo_test::footage(outside);
  Studio studio;
  zo_test::write_text(studio.dir.path / "providers" / "pi-worker.mjs", zo_test::kFakeWorker);
  zo_test::write_text(studio.dir.path / "providers" / "scenario.json", R"({"status": {"steps": []}})");
  studio.start();
  const std::string poll = "GET /api/model/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           std::string(zo_test::kToken) + "\r\n\r\n";
  auto open_poll = [&] {
    int fd = zo_test::loopback_connect(studio.port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) zo_test::send_all(fd, poll);
    return fd;
  };
  auto status_lines = [&] {
    std::istringstream in(zo_test::read_text(studio.dir.path / "providers" / "requests.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(R"("op":"status")") != std::string::npos;
    return n;
  };

  // More abandoned polls than the server keeps connections.
  for (int i = 0; i < 1000; ++i) {
    int fd = open_poll();
    if (fd >= 0) ::close(fd);
  }
  // Those still open at the end are let go within moments.
  EXPECT_TRUE(zo_test::eventually([&] { return studio.get("/api/health").status == 200u; }, 10));

  // Polls that wait: one request between them.
  ASSERT_TRUE(zo_test::eventually([&] { return status_lines() > 0; }, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last abandoned one is let go
  std::size_t before = status_lines();
  std::vector<int> waiting;
  for (int i = 0; i < 40; ++i) waiting.push_back(open_poll());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(status_lines(), before + 1);

  std::string id = studio.create_project("trip");
  std::string run = started(studio.send_json("POST", "/api/projects/" + id + "/import",
                                             R"({"paths":[")" + folder.string() + R"("]})"),
                            "import", id);
  EXPECT_EQ(studio.wait_run(run)["status"].as_string(), "succeeded");
  EXPECT_EQ(studio.get("/api/health").status, 200u);

  // A waiting poll gets no answer from the silent worker; gone, it is answered and its
  // connection closed by the server.
  for (int fd : waiting) {
    ASSERT_GE(fd, 0);
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

// /api/health on a connection of its own, its answer read within a second.
HttpAnswer prompt_health(const Studio& studio) {
  int fd = zo_test::loopback_connect(studio.port);
  if (fd < 0) return {};
  zo_test::bound_reads(fd, 1);
  zo_test::send_all(fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            std::string(zo_test::kToken) + "\r\nConnection: close\r\n\r\n");
  HttpAnswer a = zo_test::parse_answer(zo_test::read_all(fd));
  ::close(fd);
  return a;
}

// A worker that reads its input a few KiB every few hundred ms, while a long answer goes out to
// it and hundreds of status polls are given up: the polls are let go at once (their connections
// freed, so health keeps answering), and the long line ends the worker within its bound, after
// which a new worker answers.
TEST(ModelRoutes, AWorkerThatReadsSlowlyHoldsNeitherRoutesNorConnections) {
  Studio studio;
  zo_test::write_text(studio.dir.path / "providers" / "pi-worker.mjs", zo_test::kFakeWorker);
  zo_test::write_text(studio.dir.path / "providers" / "scenario.json",
                      R"({"$read": {"bytes": 4096, "every_ms": 300},
                          "status": {"steps": [{"send": {"id": "$id", "event": "status", "pid": "$pid"}}]}})");
  studio.start({"ZORVANE_PROVIDER_WRITE_LIMIT_MS=3000"});
  auto first = studio.get("/api/model/status");
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::uint64_t first_pid = first.json()["pid"].as_u64();

  // 1.9 MB at 4 KiB every 300 ms would take minutes; its bound is 3 s and some 2 s for its size.
  const std::string big = std::string(R"({"value":")") + std::string(1900000, 'x') + R"("})";
  std::atomic<bool> answered{false};
  HttpAnswer answer;
  auto begun = std::chrono::steady_clock::now();
  std::thread answering([&] {
    answer = studio.request("POST", "/api/model/requests/r/answer", big);
    answered = true;
  });
  // The long line holds the input.
  EXPECT_TRUE(zo_test::eventually(
      [&] { return zo_test::unfinished_line_bytes(studio.dir.path / "providers") > 0; }, 30));

  const std::string poll = "GET /api/model/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           std::string(zo_test::kToken) + "\r\n\r\n";
  for (int i = 0; i < 300; ++i) {
    int fd = zo_test::loopback_connect(studio.port);
    if (fd < 0) continue;
    zo_test::send_all(fd, poll);
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last polls reach the server
  int probes = 0;
  while (!answered && std::chrono::steady_clock::now() - begun < std::chrono::seconds(60)) {
    auto health = prompt_health(studio);
    EXPECT_EQ(health.status, 200u) << "probe " << probes;
    ++probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  answering.join();
  // Generous: only a line without a bound of its own takes that long.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
  EXPECT_EQ(answer.code(), "tool_unavailable") << answer.body;

  auto again = studio.get("/api/model/status");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_NE(again.json()["pid"].as_u64(), first_pid);
}

// The peak resident memory of a process, in bytes (0 when unknown).
std::uint64_t peak_resident(pid_t pid) {
  std::istringstream in(zo_test::read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A worker that streams progress events of 2 MB number arrays and then a 60 MB reply (30 M zeros):
// the studio keeps the progress as names and sizes, fails the reply before it is parsed, keeps its
// resident memory under 200 MB and answers health throughout.
TEST(ModelRoutes, LongEventsAndAnOversizedReplyKeepTheStudiosMemoryBounded) {
  std::string steps;
  for (int i = 0; i < 30; ++i) steps += R"({"send": {"id": "$id", "event": "progress"}, "zeros": 1000000},)";
  steps += R"({"send": {"id": "$id", "event": "status"}, "zeros": 30000000})";
  Studio studio;
  zo_test::write_text(studio.dir.path / "providers" / "pi-worker.mjs", zo_test::kFakeWorker);
  zo_test::write_text(studio.dir.path / "providers" / "scenario.json", R"({"status": {"steps": [)" + steps + "]}}");
  studio.start();

  std::atomic<bool> answered{false};
  HttpAnswer status;
  std::thread asking([&] {
    status = studio.get("/api/model/status");
    answered = true;
  });
  while (!answered) {
    EXPECT_EQ(prompt_health(studio).status, 200u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  asking.join();
  EXPECT_EQ(status.code(), "tool_unavailable") << status.body.substr(0, 300);
  EXPECT_EQ(status.json()["message"], Value("模型请求失败"));
  EXPECT_NE(status.body.find("回复过大"), std::string::npos) << status.body.substr(0, 300);
  const std::uint64_t peak = peak_resident(studio.pid);
  EXPECT_GT(peak, 0u);
  // Under AddressSanitizer resident memory also holds its shadow and its quarantine of freed
  // blocks; the bound there still catches a reply parsed whole (gigabytes).
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uint64_t kPeakBound = std::uint64_t{1} << 30;
#else
  constexpr std::uint64_t kPeakBound = std::uint64_t{200} << 20;
#endif
  EXPECT_LT(peak, kPeakBound);
}

TEST(ModelRoutes, AWorkerThatCannotStartIsTheAnswer) {
  Studio studio;
  studio.start();
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/model/status"}, {"POST", "/api/model/login"}, {"GET", "/api/model/requests/x"},
           {"DELETE", "/api/model/requests/x"}, {"POST", "/api/model/requests/x/cancel"}}) {
    SCOPED_TRACE(target);
    auto a = studio.request(method, target, std::nullopt, "");
    EXPECT_EQ(a.code(), "tool_unavailable") << a.body;
    EXPECT_EQ(a.json()["message"].as_string(), "无法启动本地模型适配进程");
  }
}

}  // namespace
