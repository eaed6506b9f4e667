// The routes that look at the source files of a project's assets, in process over a temporary data
// root, while a source's look is held as on a mount that stopped answering: each answers within
// its wait, naming the file, and answers as before once the look is let go.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "../../../../basics/src/test_seams.hpp"
#include "../../../media/src/test_seams.hpp"
#include "test_support.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_media/probe.hpp"
#include "zo_studio/routes.hpp"
#include "zo_studio/routes_analysis.hpp"
#include "zo_studio/search.hpp"
#include "zo_studio/listener.hpp"
#include "zo_studio/server.hpp"
#include "zo_test/data_root.hpp"
#include "zo_test/env.hpp"
#include "zo_test/held_call.hpp"

namespace {

namespace fs = std::filesystem;
using zo_studio::Request;
using zo_studio::Response;

struct HeldSourceFixture {
  zo_test::TempDir root;
  zo_studio::AppState state = make(root);
  std::string project_id;
  fs::path source = root.path / "footage" / "a.mov";

  static zo_studio::AppState make(const zo_test::TempDir& root) {
    zo_test::write_paths(root.path);
    zo_studio::AppState state = *zo_studio::AppState::make(root.path);
    // Far above any look at a file here; only a held one reaches it.
    state.route_wait = std::chrono::seconds(2);
    return state;
  }

  // A project with one asset whose source is the file the import recorded.
  HeldSourceFixture() {
    auto request = zo_contracts::from_json<zo_contracts::CreateProject>(
        R"({"name":"trip","output":{"width":1920,"height":1080,"frame_rate":{"num":30,"den":1}}})");
    auto created = state.editor.create(*request);
    EXPECT_TRUE(created) << created.error().to_string();
    project_id = created->id;
    zo_test::write_text(source, "bytes");
    struct stat st {};
    EXPECT_EQ(::stat(source.c_str(), &st), 0);
    zo_contracts::Project p = *created;
    zo_contracts::MediaAsset a;
    a.id = "a1";
    a.name = "a.mov";
    a.source_path = source.string();
    a.source_size = static_cast<std::uint64_t>(st.st_size);
    a.source_modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    p.assets.push_back(a);
    EXPECT_TRUE(state.editor.write_json(*state.editor.task_path(project_id), p));
  }
};

using RouteHandler = void (*)(Request, zo_studio::AppState, zo_studio::Reply);

struct LookRouteRow {
  const char* name;
  zo_studio::Method method;
  const char* target;  // after "/api/projects/{id}"
  const char* body;
  RouteHandler handler;
};

void PrintTo(const LookRouteRow& row, std::ostream* os) { *os << row.name; }

const LookRouteRow kSourceLookRoutes[] = {
    {"analyses", zo_studio::Method::get, "/analyses", "", zo_studio::analysis_statuses},
    {"media", zo_studio::Method::get, "/assets/a1/media", "", zo_studio::asset_media},
    {"original_media", zo_studio::Method::get, "/assets/a1/media?original=true", "", zo_studio::asset_media},
    {"search", zo_studio::Method::post, "/search", R"({"query":"beach"})", zo_studio::search_project},
};

// The row's route called in process, its answer.
Response call_route(const LookRouteRow& row, HeldSourceFixture& f) {
  Request req;
  req.method = row.method;
  req.target = "/api/projects/" + f.project_id + row.target;
  req.body = row.body;
  if (*row.body) req.headers.push_back({"Content-Type", "application/json"});
  req.params = {{"id", f.project_id}, {"asset", "a1"}};
  Response out;
  row.handler(std::move(req), f.state, [&out](Response r) { out = std::move(r); });
  return out;
}

class SourceLookRoutes : public ::testing::TestWithParam<LookRouteRow> {
 protected:
  Response call(HeldSourceFixture& f) { return call_route(GetParam(), f); }
};

zo_contracts::json::Value answer_body(const Response& r) {
  return zo_contracts::json::parse_value(r.body).value_or(zo_contracts::json::Value());
}

// The answer of a route whose look at `source` was held: io_error naming the file and the wait.
void expect_silent(const Response& held, const fs::path& source) {
  const zo_contracts::json::Value error = answer_body(held);
  ASSERT_TRUE(error.is_object()) << held.status << " " << held.body;
  EXPECT_EQ(error["code"].as_string(), "io_error") << held.body;
  ASSERT_TRUE(error["details"].is_string()) << held.body;
  EXPECT_NE(error["details"].as_string().find(source.string()), std::string::npos) << held.body;
  EXPECT_NE(error["details"].as_string().find("no answer within 2000 ms"), std::string::npos) << held.body;
}

TEST_P(SourceLookRoutes, AnswerNamingTheFileWhileItsLookIsHeldAndAsBeforeOnceItAnswers) {
  HeldSourceFixture f;
  auto hold = std::make_shared<zo_test::HeldCall>();
  Response held, again_held;
  {
    zo_media::ScopedSourceLook seam([hold, source = f.source](const fs::path& path) {
      if (path == source) hold->hold();
    });
    held = call(f);
    // A second look at the held file answers as the first did, without a look of its own.
    again_held = call(f);
  }
  // Answered while the look was still held.
  EXPECT_TRUE(hold->release()) << "the route waited for the held look";
  expect_silent(held, f.source);
  expect_silent(again_held, f.source);

  // The file answers again: so does the route, as it did before, once the held look has ended.
  Response again;
  EXPECT_TRUE(zo_test::eventually([&] {
    again = call(f);
    const zo_contracts::json::Value answer = answer_body(again);
    return !(answer.is_object() && answer["code"].is_string() && answer["code"].as_string() == "io_error");
  })) << again.body;
}

INSTANTIATE_TEST_SUITE_P(Routes, SourceLookRoutes, ::testing::ValuesIn(kSourceLookRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

// How many threads this process has.
std::size_t threads_now() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A served studio over the fixture's state, on two I/O threads.
struct Serving {
  std::unique_ptr<zo_studio::HttpServer> server;
  std::thread thread;
  std::uint16_t port = 0;
  explicit Serving(const zo_studio::AppState& state) {
    auto l = zo_studio::bind_listener(*zo_studio::SocketAddress::parse("127.0.0.1:0"), false);
    EXPECT_TRUE(l);
    port = l->bound.port;
    server = std::make_unique<zo_studio::HttpServer>(l->fd, zo_studio::router(state), 2);
    thread = std::thread([this] { server->run(); });
  }
  ~Serving() {
    server->stop();
    thread.join();
  }
  std::string get(const std::string& target) const {
    return zo_test::http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        .value_or("");
  }
};

// Sixty requests that look at one source held in the kernel (a mount gone silent) leave one look
// behind, not one a request: each answers naming the file (the first at its wait, the others at
// once), the threads stay as many as after the first, and health, the project list and the held
// route over HTTP answer meanwhile; once the file answers, the held look's thread ends.
TEST(HeldSourceLooks, SixtyRequestsAtAHeldFileHoldOneThreadWhileTheServerAnswers) {
  HeldSourceFixture f;
  // Probed by the current rule: no pass of the refresh looks at the source meanwhile.
  zo_contracts::Project p = **f.state.editor.load_shared(f.project_id);
  p.assets[0].info.probe_rule = zo_media::kProbeRule;
  ASSERT_TRUE(f.state.editor.write_json(*f.state.editor.task_path(f.project_id), p));
  Serving served(f.state);
  // The server's own threads started first, with the requests made below.
  const auto ask_server = [&] {
    EXPECT_NE(served.get("/api/health").find("\"ok\":true"), std::string::npos);
    const std::string list = served.get("/api/projects");
    EXPECT_TRUE(list.starts_with("HTTP/1.1 200 ")) << list;
    EXPECT_NE(list.find(f.project_id), std::string::npos) << list;
    return served.get("/api/projects/" + f.project_id + "/analyses");
  };
  (void)ask_server();
  const std::size_t before = threads_now();
  auto hold = std::make_shared<zo_test::HeldCall>();
  {
    zo_media::ScopedSourceLook seam([hold, source = f.source](const fs::path& path) {
      if (path == source) hold->hold();
    });
    for (int i = 0; i < 60; ++i) {
      // The routes that answer on the caller's thread: the analyses, the media and the original.
      expect_silent(call_route(kSourceLookRoutes[i % 3], f), f.source);
    }
    // The threads a held file can hold are its one look, whatever the count of requests.
    EXPECT_EQ(hold->holding(), 1u) << "a look held behind the file for each request";
    const std::string analyses = ask_server();
    EXPECT_NE(analyses.find("no answer within 2000 ms"), std::string::npos) << analyses;
  }
  EXPECT_TRUE(hold->release()) << "a request waited for the held look";
  // The held look ends with its file's answer; the pool's idle threads end after a while.
  EXPECT_EQ(hold->holding(), 0u);
  EXPECT_TRUE(zo_test::eventually([&] { return threads_now() <= before; }, 60))
      << threads_now() << " threads, " << before << " before";
}

// A probe child of a route that the kernel holds past its kill (its kills held here, as the kernel
// holds a SIGKILL for a child in an uninterruptible wait): the overview, which reads the sources'
// tags, and a route that waits for its assets' information to be probed again answer within the
// route's wait, the child still held when they do, and the child is let go once its kill takes.
TEST(HeldProbeRoutes, AnswerWithinTheirWaitWhileTheProbeChildIsHeld) {
  struct Row {
    const char* name;
    const char* code;
    std::function<zo_contracts::json::Value(HeldSourceFixture&)> call;
  };
  const Row rows[] = {
      {"overview", nullptr,
       [](HeldSourceFixture& f) {
         Request req;
         req.method = zo_studio::Method::get;
         req.target = "/api/projects/" + f.project_id + "/overview";
         req.params = {{"id", f.project_id}};
         auto answered = std::make_shared<std::promise<Response>>();
         auto got = answered->get_future();
         zo_studio::trip_overview(std::move(req), f.state, [answered](Response r) { answered->set_value(std::move(r)); });
         EXPECT_EQ(got.wait_for(std::chrono::minutes(5)), std::future_status::ready);
         return answer_body(got.get());
       }},
      {"a route waiting for the refresh", "media_refreshing",
       [](HeldSourceFixture& f) {
         Request req;
         req.method = zo_studio::Method::post;
         req.target = "/api/projects/" + f.project_id + "/assets/a1/analyses";
         req.params = {{"id", f.project_id}, {"asset", "a1"}};
         auto ready = zo_studio::await_refreshed(f.state, req, zo_studio::Refreshed::asset);
         if (ready) return zo_contracts::json::Value();
         return answer_body(zo_studio::ApiError(std::move(ready).error()).into_response());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeldSourceFixture f;
    const fs::path holder = f.root.path / "probe-pid";
    const fs::path ffprobe = f.root.write("held-ffprobe", "#!/bin/sh\necho $$ > '" + holder.string() + ".tmp'; mv '" +
                                                             holder.string() + ".tmp' '" + holder.string() +
                                                             "'\nexec sleep 120\n",
                                          true);
    zo_test::ScopedEnv tool("ZORVANE_FFPROBE", ffprobe.string());
    zo_basics::HeldChildKills kills;
    const zo_contracts::json::Value error = row.call(f);
    if (!fs::exists(holder)) {
      ADD_FAILURE() << "the route did not probe";
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(zo_test::read_text(holder)));
    const bool running = ::kill(pid, 0) == 0;
    kills.release();
    EXPECT_TRUE(running) << "answered only once the probe had ended";
    if (error.is_object() && error["code"].is_string()) {
      if (row.code) {
        EXPECT_EQ(error["code"].as_string(), row.code);
      }
      const std::string words = error["message"].as_string() + "\n" +
                                (error["details"].is_string() ? error["details"].as_string() : std::string());
      EXPECT_NE(words.find("a.mov"), std::string::npos) << words;
    } else {
      ADD_FAILURE() << "answered without an error";
    }
    // The held child is reaped once its kill takes effect.
    bool reaped = false;
    for (int i = 0; i < 3000 && !(reaped = ::kill(pid, 0) != 0 && errno == ESRCH); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(reaped);
  }
}

}  // namespace
