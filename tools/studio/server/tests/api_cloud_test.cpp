// The cloud routes through real HTTP, with the studio's own settings folder and the fake cloud
// service; and the cloud mode as the start-up and the model routes see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_support.hpp"
#include "fake_cloud.hpp"
#include "zo_basics/file_watch.hpp"
#include "zo_editor/project.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_test/ports.hpp"
#include "zo_test/large_project.hpp"
#include "zo_test/memory_peak.hpp"
#include "zo_test/plan_studio.hpp"

namespace {

using zo_contracts::json::Value;
using zo_test::CloudReply;
using zo_test::CloudRequest;
using zo_test::FakeCloud;
using zo_test::HttpAnswer;
using zo_test::Studio;

constexpr const char* kCloudToken = "cloud-tok-5ecret-9931";
constexpr const char* kBadBody = "请求 JSON 或字段类型无效";

// A studio whose settings live in a folder of its own test (ZORVANE_CONFIG_DIR).
struct CloudStudio {
  Studio studio;
  zo_test::TempDir config;
  std::vector<HttpAnswer> answers;  // every answer, for the secrets check

  std::filesystem::path file() const { return config.path / "cloud.json"; }
  void settings(std::string_view json) const { zo_test::write_text(file(), json); }
  void start() { studio.start({"ZORVANE_CONFIG_DIR=" + config.path.string()}); }

  HttpAnswer call(std::string_view method, std::string_view target, std::optional<std::string> body = std::nullopt) {
    answers.push_back(studio.request(method, target, body, body ? "application/json" : ""));
    return answers.back();
  }
  // Neither an answer nor the server's output ever held the token.
  void expect_token_unseen() const {
    for (const auto& a : answers) EXPECT_EQ(a.body.find(kCloudToken), std::string::npos) << a.body;
    EXPECT_EQ(zo_test::read_text(studio.dir.path / "out").find(kCloudToken), std::string::npos);
    EXPECT_EQ(zo_test::read_text(studio.dir.path / "err").find(kCloudToken), std::string::npos);
  }
};

void expect_error(const HttpAnswer& a, unsigned status, std::string_view code, std::string_view message) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.code(), code) << a.body;
  auto v = a.json();
  if (v.is_object() && v.find("message")) {
    EXPECT_EQ(v["message"].as_string(), message) << a.body;
  }
}

FakeCloud::Handler service() {
  return zo_test::with_bearer(kCloudToken, [](const CloudRequest& r) {
    if (r.target == "/healthz") return CloudReply::text("ok");
    if (r.target == "/v1/me") return CloudReply::json(*zo_contracts::json::parse_value(R"({"user_id":"u7","name":"Bo"})"));
    if (r.target == "/v1/usage")
      return CloudReply::json(*zo_contracts::json::parse_value(R"({"plans":3,"tokens":{"in":10,"out":2}})"));
    return CloudReply::error(404, "not_found", "no such route");
  });
}

TEST(CloudRoutes, StatusWithoutAnyFileAndLocalModeRefusals) {
  CloudStudio c;
  c.start();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "no settings file" : "malformed settings file");
    auto r = c.call("GET", "/api/cloud");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"mode":"dev","hosted_only":false,"url":"","signed_in":false,"user_id":"","user_name":""})");
    c.settings("{\"mode\":");
  }
  expect_error(c.call("GET", "/api/cloud/usage"), 400, "invalid_request", "本机模式没有云端用量");
  expect_error(c.call("POST", "/api/cloud/check"), 400, "invalid_request", "全部在本机时不连接云端服务");
}

TEST(CloudRoutes, ModeBodiesAreReadByTheRecordRules) {
  CloudStudio c;
  c.start();
  struct Case {
    const char* body;
    const char* content_type;
    std::optional<const char*> mode;  // none: refused
  };
  const std::vector<Case> cases = {
      {R"({"mode":"xyz"})", "application/json", std::nullopt},
      {R"({"mode":"Cloud"})", "application/json", std::nullopt},
      {R"({})", "application/json", std::nullopt},
      {R"({"mode":null})", "application/json", std::nullopt},
      {R"({"mode":"cloud"})", "text/plain", std::nullopt},
      {R"({"mode":"cloud"} x)", "application/json", std::nullopt},
      {R"({"mode":"cloud"})", "application/json", "cloud"},
      {R"(["dev"])", "application/json", "dev"},
      {R"({"mode":{"cloud":null}})", "application/json", "cloud"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    auto r = c.studio.request("POST", "/api/cloud/mode", std::string(k.body), k.content_type);
    if (!k.mode) {
      expect_error(r, 400, "invalid_request", kBadBody);
      continue;
    }
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["mode"].as_string(), *k.mode);
    EXPECT_EQ(c.call("GET", "/api/cloud").json()["mode"].as_string(), *k.mode);
  }
}

TEST(CloudRoutes, CheckWithAnUnreachableServiceAnswersOneFailedStep) {
  CloudStudio c;
  const zo_test::RefusingPort refusing;
  c.settings(R"({"mode":"cloud","url":")" + refusing.url() + R"("})");
  c.start();
  auto r = c.call("POST", "/api/cloud/check");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto v = r.json();
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.as_array().size(), 1u);
  const Value& step = v.as_array()[0];
  EXPECT_EQ(step["key"].as_string(), "service");
  EXPECT_FALSE(step["ok"].as_bool());
  EXPECT_EQ(step["code"].as_string(), "cloud_unavailable");
}

TEST(CloudRoutes, SignInUsageAndSignOutAgainstTheService) {
  FakeCloud cloud(service());
  CloudStudio c;
  c.settings(R"({"url":")" + cloud.url() + R"("})");
  c.start();

  // "url": null keeps the saved address.
  auto r = c.call("POST", "/api/cloud/sign-in", std::string(R"({"url":null,"token":")") + kCloudToken + "\"}");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"mode":"cloud","hosted_only":false,"url":")" + cloud.url() +
                        R"(","signed_in":true,"user_id":"u7","user_name":"Bo"})");
  EXPECT_EQ(cloud.requests_to("/v1/me").size(), 1u);

  r = c.call("GET", "/api/cloud/usage");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(zo_test::text_of(r.json()), R"({"plans":3,"tokens":{"in":10,"out":2}})");

  r = c.call("POST", "/api/cloud/check");
  ASSERT_EQ(r.status, 200u) << r.body;
  const Value steps = r.json();
  ASSERT_EQ(steps.as_array().size(), 3u);  // the model check is not among the fake's routes
  EXPECT_TRUE(steps.as_array()[1]["ok"].as_bool());
  EXPECT_EQ(steps.as_array()[1]["message"].as_string(), "Bo（u7）");
  EXPECT_FALSE(steps.as_array()[2]["ok"].as_bool());

  // A token the service rejects: nothing saved, the token not echoed.
  r = c.call("POST", "/api/cloud/sign-in", std::string(R"({"token":"wrong-)") + kCloudToken + "\"}");
  expect_error(r, 400, "invalid_token", "登录令牌无效");
  EXPECT_TRUE(c.call("GET", "/api/cloud").json()["signed_in"].as_bool());
  expect_error(c.call("POST", "/api/cloud/sign-in", std::string(R"({"url":"x"})")), 400, "invalid_request", kBadBody);

  r = c.call("POST", "/api/cloud/sign-out");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json()["mode"].as_string(), "cloud");
  EXPECT_FALSE(r.json()["signed_in"].as_bool());
  EXPECT_EQ(zo_test::read_text(c.file()).find(kCloudToken), std::string::npos);
  c.expect_token_unseen();
}

// The operations "model_status" the service received.
std::size_t model_status_ops(const FakeCloud& cloud) {
  std::size_t n = 0;
  for (const auto& r : cloud.requests_to("/v1/ops"))
    if (r.json().is_object() && r.json()["op"].as_string() == "model_status") ++n;
  return n;
}

TEST(CloudRoutes, CloudModeAtStartUpServesTheSlotsAndTheModelFromTheService) {
  FakeCloud cloud(zo_test::with_bearer(kCloudToken, [](const CloudRequest& r) {
    if (r.target == "/v1/ops" && r.json().is_object() && r.json()["op"].as_string() == "model_status")
      return CloudReply::json(*zo_contracts::json::parse_value(R"({"event":"status","selected_provider":"hosted"})"));
    return CloudReply::error(503, "unavailable", "not here");
  }));
  for (bool cloud_mode : {false, true}) {
    SCOPED_TRACE(cloud_mode ? "cloud" : "dev");
    CloudStudio c;
    c.settings(std::string(R"({"mode":")") + (cloud_mode ? "cloud" : "dev") + R"(","url":")" + cloud.url() +
               R"(","token":")" + kCloudToken + "\"}");
    c.start();
    // The analysis options come from the installed parameter source: the local one reads the
    // resources, the cloud one asks the service, which refuses.
    auto options = c.call("GET", "/api/analysis-options");
    EXPECT_EQ(options.status == 200, !cloud_mode) << options.body;
    if (!cloud_mode) {
      EXPECT_TRUE(cloud.requests_to("/v1/ops").empty());
      continue;
    }
    for (auto [method, target, body] : std::vector<std::tuple<const char*, const char*, std::optional<std::string>>>{
             {"POST", "/api/model/configure", R"({"provider":"p"})"},
             {"DELETE", "/api/model/api-key/p", std::nullopt},
             {"POST", "/api/model/logout", std::nullopt}}) {
      SCOPED_TRACE(target);
      expect_error(c.call(method, target, body), 400, "hosted_model", "使用云端服务时，模型由云端提供，无需在本机设置");
    }
    EXPECT_EQ(model_status_ops(cloud), 0u);
    // The status is the service's answer, unchanged.
    auto status = c.call("GET", "/api/model/status");
    EXPECT_EQ(status.status, 200u) << status.body;
    EXPECT_EQ(zo_test::text_of(status.json()), R"({"event":"status","selected_provider":"hosted"})");
    EXPECT_EQ(model_status_ops(cloud), 1u);
    c.expect_token_unseen();
  }
}

// Service calls held until the test lets them go (or a minute passes).
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> held{0};
  void wait() {
    ++held;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// Lets the gate go when the test ends, however it ends.
struct Release {
  std::shared_ptr<Gate> gate;
  ~Release() { gate->release(); }
};

// Starts the studio in cloud mode against `cloud` and makes the project "trip": its id.
std::string start_cloud_project(CloudStudio& c, const FakeCloud& cloud) {
  c.settings(std::string(R"({"mode":"cloud","url":")") + cloud.url() + R"(","token":")" + kCloudToken + "\"}");
  c.start();
  return c.studio.create_project("trip");
}

// A GET on a connection of its own whose reads give up after `seconds`.
HttpAnswer bounded_get(const Studio& studio, const std::string& target, int seconds) {
  int fd = zo_test::loopback_connect(studio.port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  zo_test::bound_reads(fd, seconds);
  zo_test::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            std::string(zo_test::kToken) + "\r\nConnection: close\r\n\r\n");
  HttpAnswer a = zo_test::parse_answer(zo_test::read_all(fd));
  ::close(fd);
  return a;
}

// In cloud mode the analysis options and both analysis starts ask the service for its parameters:
// they wait on the blocking pool, one fetch at a time, so a service that holds that call holds no
// I/O thread and the local routes answer at once.
TEST(CloudRoutes, HealthAndProjectsAnswerWhileTheServiceHoldsTheAnalysisParameters) {
  auto gate = std::make_shared<Gate>();
  FakeCloud cloud(zo_test::with_bearer(kCloudToken, [gate](const CloudRequest& r) {
    if (r.target == "/v1/ops" && r.json().is_object() && r.json()["op"].as_string() == "analysis_params") {
      gate->wait();
      return CloudReply::json(Value::object());
    }
    return CloudReply::error(503, "unavailable", "not here");
  }));
  CloudStudio c;
  unsigned processors = 0;
  c.studio.launcher = zo_test::on_processors(2, processors);
  Release release{gate};
  const std::string id = start_cloud_project(c, cloud);
  ASSERT_FALSE(id.empty());

  // More held calls than the server has I/O threads: option reads and both kinds of start.
  const std::size_t callers = std::max<std::size_t>(12, processors + 1);
  std::vector<HttpAnswer> held(callers);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      if (i % 3 == 0) held[i] = c.studio.get("/api/analysis-options");
      else if (i % 3 == 1) held[i] = c.studio.send_json("POST", "/api/projects/" + id + "/analyses", "{}");
      else held[i] = c.studio.send_json("POST", "/api/projects/" + id + "/assets/a1/analyses", "{}");
    });
  }
  const bool asked = zo_test::eventually([&] { return !cloud.requests_to("/v1/ops").empty(); }, 30);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the other callers arrive

  // Within a second or so; without the pool they wait for the service (a minute here).
  const HttpAnswer health = bounded_get(c.studio, "/api/health", 3);
  const HttpAnswer projects = bounded_get(c.studio, "/api/projects", 3);

  gate->release();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(asked);
  EXPECT_EQ(health.status, 200u) << health.body;
  EXPECT_EQ(projects.status, 200u) << projects.body;
  EXPECT_NE(projects.body.find(id), std::string::npos) << projects.body;
  for (std::size_t i = 0; i < callers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(held[i].status, 200u) << held[i].body;
  }
  // One fetch served every caller.
  std::size_t fetches = 0;
  for (const auto& r : cloud.requests_to("/v1/ops"))
    if (r.json().is_object() && r.json()["op"].as_string() == "analysis_params") ++fetches;
  EXPECT_EQ(fetches, 1u);
}

// A confirm reviews the plan, which in cloud mode is a sync and the service's rules: it waits on
// the blocking pool, so confirms held by the service in more projects than there are I/O threads
// leave health answering.
TEST(CloudRoutes, HealthAnswersWhileTheServiceHoldsConfirms) {
  auto gate = std::make_shared<Gate>();
  FakeCloud cloud(zo_test::with_bearer(kCloudToken, [gate](const CloudRequest& r) {
    if (r.target.ends_with("/sync")) {
      gate->wait();
      return CloudReply::json(*zo_contracts::json::parse_value(R"({"sync_id":"s1"})"));
    }
    if (r.target == "/v1/sync/ack") return CloudReply::json(Value::object());
    if (r.target == "/v1/ops") return CloudReply::json(*zo_contracts::json::parse_value(R"({"total_duration_us":0,"issues":[]})"));
    return CloudReply::error(404, "not_found", "no such route");
  }));
  Release release{gate};

  // One project per caller, each with the understood video "a1" and the draft plan "r1".
  // The server runs on two processors at most: that many I/O threads.
  unsigned processors = 0;
  const std::vector<std::string> launcher = zo_test::on_processors(2, processors);
  ASSERT_FALSE(launcher.empty());
  const int callers = static_cast<int>(processors) + 1;
  zo_test::workflows::PlanStudio plans;
  std::vector<std::string> ids;
  for (int i = 0; i < callers; ++i) {
    if (i > 0) {
      auto made = plans.editor().create(zo_contracts::CreateProject{"trip " + std::to_string(i), {1920, 1080, {30, 1}}});
      ASSERT_TRUE(made.has_value()) << made.error().to_string();
      plans.project_id = made->id;
      // A source file of its own: a rewritten one would make the earlier projects' plans stale.
      const std::filesystem::path source = plans.media / ("a1-" + std::to_string(i) + ".bin");
      zo_test::write_text(source, "bytes of a1");
      auto video = zo_test::workflows::add_asset(plans, "a1", zo_contracts::MediaKind::video, 10'000'000, source);
      zo_contracts::visual::VisualResult result;
      result.segments = {zo_test::workflows::segment("w1", 0, 5'000'000),
                         zo_test::workflows::segment("w2", 5'000'000, 10'000'000)};
      zo_test::workflows::understand(plans, video, "v1", result);
    }
    plans.plan("r1");
    ids.push_back(plans.project_id);
  }

  CloudStudio c;
  c.settings(std::string(R"({"mode":"cloud","url":")") + cloud.url() + R"(","token":")" + kCloudToken + "\"}");
  const std::filesystem::path ready = c.studio.dir.path / "ready.json";
  std::vector<std::string> argv = launcher;
  for (std::string a : {std::string(ZO_STUDIO_EXE), std::string("--root"), plans.root.string(), std::string("--listen"),
                        std::string("127.0.0.1:0"), std::string("--ready-file"), ready.string()})
    argv.push_back(std::move(a));
  c.studio.pid = zo_test::spawn_studio(c.studio.dir.path, argv,
                                       {std::string("ZORVANE_TOKEN=") + zo_test::kToken,
                                        "ZORVANE_CONFIG_DIR=" + c.config.path.string()},
                                       {"ZORVANE_REVEAL"});
  ASSERT_GT(c.studio.pid, 0);
  ASSERT_TRUE(zo_test::eventually([&] { return std::filesystem::exists(ready); }, 20))
      << zo_test::read_text(c.studio.dir.path / "err");
  c.studio.port = static_cast<std::uint16_t>(zo_contracts::json::parse_value(zo_test::read_text(ready))->find("port")->as_u64());

  std::vector<HttpAnswer> confirms(static_cast<std::size_t>(callers));
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&, i] {
      confirms[static_cast<std::size_t>(i)] =
          c.studio.send_json("POST", "/api/projects/" + ids[static_cast<std::size_t>(i)] + "/plans/r1/confirm",
                             R"({"version":0})");
    });
  // Without the pool the I/O threads are all held here, and the last confirm never reaches the service.
  const bool held = zo_test::eventually([&] { return gate->held.load() >= callers; }, 30);

  const HttpAnswer health = bounded_get(c.studio, "/api/health", 20);

  gate->release();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(held) << gate->held.load() << " of " << callers;
  EXPECT_EQ(health.status, 200u) << health.body;
  for (const auto& a : confirms) {
    EXPECT_EQ(a.status, 200u) << a.body;
    if (a.status != 200u) continue;
    EXPECT_EQ(a.json()["plans"].as_array()[0]["status"].as_string(), "confirmed") << a.body;
  }
}

}  // namespace

// Plan lists of one project each sync first, and that sync may wait on the service for up to two
// minutes. More of them at once than the server has I/O threads, on a large record: one sync runs at
// a time, the lists that arrive while it runs answer from the local files without waiting for it (and
// health answers), and none reads the record again while it has not changed.
TEST(CloudRoutes, ConcurrentPlanListsOfALargeRecordAnswerWhileOneSyncRuns) {
  auto gate = std::make_shared<Gate>();
  auto syncing = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto syncs = std::make_shared<std::atomic<int>>(0);
  auto hold = std::make_shared<std::atomic<bool>>(false);
  FakeCloud cloud(zo_test::with_bearer(kCloudToken, [=](const CloudRequest& r) {
    if (r.target.ends_with("/sync")) {
      ++*syncs;
      const int now = ++*syncing;
      for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {
      }
      if (hold->load()) gate->wait();
      return CloudReply::json(*zo_contracts::json::parse_value(R"({"sync_id":"s1"})"));
    }
    if (r.target == "/v1/sync/ack") {
      --*syncing;
      return CloudReply::json(Value::object());
    }
    if (r.target == "/v1/ops") return CloudReply::json(Value::array());
    return CloudReply::error(404, "not_found", "no such route");
  }));
  cloud.keep_bodies(false);
  CloudStudio c;
  unsigned processors = 0;
  c.studio.launcher = zo_test::on_processors(2, processors);
  Release release{gate};
  const std::string id = start_cloud_project(c, cloud);
  ASSERT_FALSE(id.empty());
  // A record of a few thousand analysed videos.
  {
    auto editor = zo_editor::project::Editor::make(c.studio.dir.path);
    ASSERT_TRUE(editor);
    ASSERT_TRUE(zo_editor::project::update_project(*editor, id, [](zo_contracts::Project& p) -> zo_contracts::Result<void> {
      zo_test::add_analysed_assets(p, 3000);
      return {};
    }));
  }
  const auto record_bytes = std::filesystem::file_size(c.studio.dir.path / "data/tasks" / id / "project.json");
  // Past its settle time the studio keeps what it read of the record (its parse, its text, its
  // digest) for later readers instead of reading it again.
  std::this_thread::sleep_for(zo_basics::settle_time + std::chrono::milliseconds(500));
  // Once alone: the studio has parsed the record and written its text before the measure.
  ASSERT_EQ(c.studio.get("/api/projects/" + id + "/plans").status, 200u);
  ASSERT_EQ(syncs->load(), 1);

  const std::string pid = std::to_string(c.studio.pid);
  {
    std::ofstream reset("/proc/" + pid + "/clear_refs");
    reset << "5" << std::flush;
  }
  const long before = zo_test::process_status_kib(pid, "VmRSS:");
  hold->store(true);
  const int callers = static_cast<int>(processors) + 1;
  std::vector<HttpAnswer> lists(static_cast<std::size_t>(callers));
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&, i] {
      lists[static_cast<std::size_t>(i)] = c.studio.get("/api/projects/" + id + "/plans");
      ++answered;
    });
  // One sync is held by the service; every other list has answered meanwhile.
  const bool others_answered =
      zo_test::eventually([&] { return gate->held.load() >= 1 && answered.load() >= callers - 1; }, 60);
  const HttpAnswer health = bounded_get(c.studio, "/api/health", 20);
  hold->store(false);
  gate->release();
  for (auto& t : threads) t.join();
  const long peak = zo_test::process_status_kib(pid, "VmHWM:");

  EXPECT_TRUE(others_answered) << answered.load() << " of " << callers - 1 << " answered";
  EXPECT_EQ(health.status, 200u) << health.body;
  for (const auto& a : lists) EXPECT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(most->load(), 1);
  // The first one, then the held one: the others started none.
  EXPECT_EQ(syncs->load(), 2);
  if (before > 0 && peak > 0) {
    // A sync that read the record's text once more (for its digest, or as its merge base) holds
    // all of it for a while; the rest (threads, buffers) stays well below that. Under
    // AddressSanitizer each caller's thread and every freed block (its quarantine) add to resident
    // memory as well; the bound there is half of what the callers' lists would hold if each read
    // the record itself.
#if defined(__SANITIZE_ADDRESS__)
    const std::uintmax_t bound = record_bytes * static_cast<std::uintmax_t>(callers) / 2;
#else
    const std::uintmax_t bound = record_bytes * 9 / 10;
#endif
    EXPECT_LE(static_cast<std::uintmax_t>(peak - before) * 1024, bound)
        << peak - before << " KiB for a record of " << record_bytes << " bytes";
  }
}

// While a sync of a project is held by the service, the reads of the project, of its plans and of
// the cloud state answer all the same: the plan list and a plan from the local files, the others
// wait on no sync at all.
TEST(CloudRoutes, ReadsOfAProjectAnswerWhileItsSyncIsHeld) {
  auto gate = std::make_shared<Gate>();
  auto hold = std::make_shared<std::atomic<bool>>(false);
  FakeCloud cloud(zo_test::with_bearer(kCloudToken, [=](const CloudRequest& r) {
    if (r.target.ends_with("/sync")) {
      if (hold->load()) gate->wait();
      return CloudReply::json(*zo_contracts::json::parse_value(R"({"sync_id":"s1"})"));
    }
    if (r.target == "/v1/sync/ack") return CloudReply::json(Value::object());
    if (r.target == "/v1/ops") return CloudReply::json(Value::array());
    return CloudReply::error(404, "not_found", "no such route");
  }));
  CloudStudio c;
  Release release{gate};
  const std::string id = start_cloud_project(c, cloud);
  ASSERT_FALSE(id.empty());

  hold->store(true);
  HttpAnswer held_list;
  std::thread holder([&] { held_list = c.studio.get("/api/projects/" + id + "/plans"); });
  const bool held = zo_test::eventually([&] { return gate->held.load() >= 1; }, 60);
  struct Read {
    std::string target;
    unsigned status;
  };
  const std::vector<Read> reads = {
      {"/api/projects/" + id + "/plans", 200u},
      {"/api/projects/" + id + "/plans/r9", 404u},  // no such plan here
      {"/api/projects", 200u},
      {"/api/projects/" + id, 200u},
      {"/api/projects/" + id + "/runs/active", 200u},
      {"/api/cloud", 200u},
  };
  std::vector<HttpAnswer> answers;
  for (const auto& read : reads) answers.push_back(bounded_get(c.studio, read.target, 20));
  hold->store(false);
  gate->release();
  holder.join();

  EXPECT_TRUE(held);
  for (std::size_t i = 0; i < reads.size(); ++i)
    EXPECT_EQ(answers[i].status, reads[i].status) << reads[i].target << ": " << answers[i].body;
  EXPECT_EQ(held_list.status, 200u) << held_list.body;
}

namespace {

// Sends a GET on a connection of its own and closes it at once: a client that has given up.
void get_and_leave(const Studio& studio, const std::string& target) {
  int fd = zo_test::loopback_connect(studio.port);
  if (fd < 0) return;
  zo_test::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            std::string(zo_test::kToken) + "\r\nConnection: close\r\n\r\n");
  ::close(fd);
}

}  // namespace

// Cloud requests whose clients gave up while the service holds their project's sync: whether they
// wait for it, or run it and wait on the service, a connection whose client has gone takes no place
// under the connection cap, so health and a cloud request of another project answer throughout.
TEST(CloudRoutes, RequestsWhoseClientsHaveGoneLeaveRoomWhileTheServiceHoldsTheirSyncs) {
  struct Case {
    const char* name;
    int projects;  // held by the service
    int requests;  // of each of them
  };
  // A server with 96 descriptors: a cap of 12 connections and one more in reserve.
  const Case cases[] = {
      {"waiting for one project's sync", 1, 30},
      {"running the syncs of many projects", 16, 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto gate = std::make_shared<Gate>();
    auto held_ids = std::make_shared<std::vector<std::string>>();
    auto ids_mutex = std::make_shared<std::mutex>();
    auto reached = std::make_shared<std::set<std::string>>();  // the held syncs' targets
    FakeCloud cloud(zo_test::with_bearer(kCloudToken, [=](const CloudRequest& r) {
      if (r.target.ends_with("/sync")) {
        bool hold = false;
        {
          std::lock_guard lock(*ids_mutex);
          hold = std::ranges::any_of(*held_ids, [&](const std::string& id) { return r.target == "/v1/tasks/" + id + "/sync"; });
        }
        if (hold) {
          {
            std::lock_guard lock(*ids_mutex);
            reached->insert(r.target);
          }
          gate->wait();
        }
        return CloudReply::json(*zo_contracts::json::parse_value(R"({"sync_id":"s1"})"));
      }
      if (r.target == "/v1/sync/ack") return CloudReply::json(Value::object());
      if (r.target == "/v1/ops") return CloudReply::json(Value::array());
      return CloudReply::error(404, "not_found", "no such route");
    }));
    Release release{gate};
    CloudStudio c;
    c.studio.launcher = {"/bin/sh", "-c", "ulimit -n 96 && exec \"$0\" \"$@\""};
    const std::string other = start_cloud_project(c, cloud);
    ASSERT_FALSE(other.empty());
    std::vector<std::string> ids;
    for (int i = 0; i < row.projects; ++i) {
      ids.push_back(c.studio.create_project("held " + std::to_string(i)));
      ASSERT_FALSE(ids.back().empty());
    }
    {
      std::lock_guard lock(*ids_mutex);
      *held_ids = ids;
    }
    for (const auto& id : ids)
      for (int i = 0; i < row.requests; ++i) get_and_leave(c.studio, "/api/projects/" + id + "/plans");
    // Every held project's sync reaches the service. A burst may meet the cap before the server has
    // seen its earlier clients leave; such a client tries again, as a real one would, and finds room
    // once they are seen gone.
    const auto unreached = [&] {
      std::vector<std::string> left;
      std::lock_guard lock(*ids_mutex);
      for (const auto& id : ids)
        if (!reached->contains("/v1/tasks/" + id + "/sync")) left.push_back(id);
      return left;
    };
    bool all_held = zo_test::eventually([&] { return unreached().empty(); }, 5);
    for (int attempt = 0; attempt < 5 && !all_held; ++attempt) {
      for (const auto& id : unreached()) get_and_leave(c.studio, "/api/projects/" + id + "/plans");
      all_held = zo_test::eventually([&] { return unreached().empty(); }, 5);
    }

    // Answered while the service holds (a minute here); each try gives up after a few seconds.
    const auto answers = [&](const std::string& target) {
      return zo_test::eventually([&] { return bounded_get(c.studio, target, 5).status == 200u; }, 20);
    };
    const bool health = answers("/api/health");
    const bool list = answers("/api/projects/" + other + "/plans");
    const int still_held = gate->held.load();
    gate->release();
    EXPECT_TRUE(all_held) << still_held << " of " << row.projects;
    EXPECT_TRUE(health) << zo_test::read_text(c.studio.dir.path / "err");
    EXPECT_TRUE(list);
    EXPECT_EQ(still_held, row.projects);
    // The server is whole afterwards.
    EXPECT_EQ(c.studio.get("/api/health").status, 200u);
  }
}
