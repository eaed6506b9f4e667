// The server under an address-space limit set on itself, as `ulimit -v` sets one: an export whose
// renderer needs more memory than the limit leaves fails named as memory short, the server goes on
// serving, and once not even a thread's stack fits, an export is refused named and SIGTERM still
// ends the server with status 0. Started under a limit a few hundred MiB above its resting size and
// driven by many routes at once, it never ends by itself, wherever memory runs short.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "api_support.hpp"
#include "zo_test/address_space_limit.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::json::Value;
using zo_test::Studio;
using zo_test::text_of;

// The photo's size and the output's: the renderer's frame alone is 96,000,000 bytes.
constexpr int kWidth = 6000, kHeight = 4000;

// A kWidth x kHeight photo in `dir`.
fs::path large_photo(const fs::path& dir) {
  const fs::path photo = dir / "large.png";
  zo_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight),
                   "-frames:v", "1", photo.string()});
  return photo;
}

// A project that has imported `photo` and saved a timeline showing it for 1 s at its own size.
struct PhotoProject {
  std::string id;
  std::string timeline;
};
void make_photo_project(Studio& s, const fs::path& photo, PhotoProject& out) {
  out.id = s.create_project("trip");
  auto imported = s.wait_run(zo_test::started(
      s.send_json("POST", "/api/projects/" + out.id + "/import", R"({"paths":[")" + photo.string() + R"("]})"),
      "import", out.id));
  ASSERT_EQ(imported["status"].as_string(), "succeeded") << text_of(imported);
  Value project = s.get("/api/projects/" + out.id).json();
  Value timeline =
      zo_test::with_one_clip(project["timeline"], project["assets"].as_array().at(0)["id"], 0, 1'000'000);
  Value output = timeline["output"];
  output.set("width", Value(kWidth));
  output.set("height", Value(kHeight));
  timeline.set("output", output);
  out.timeline = text_of(timeline);
  auto saved = s.send_json("PUT", "/api/projects/" + out.id + "/timeline", out.timeline);
  ASSERT_EQ(saved.status, 200u) << saved.body;
}

TEST(ApiAddressSpaceLimit, AnExportPastTheLimitFailsNamedAndTheServerServesOn) {
  if (!zo_test::kAddressSpaceLimits) GTEST_SKIP() << zo_test::kNoAddressSpaceLimits;
  const std::uint64_t stack = zo_test::thread_stack_bytes();
  ASSERT_GE(stack, 1u << 16);
  // Room for the threads the export starts (its handler, its run, a trim), not for the frame.
  const std::uint64_t margin = 6 * stack + (16u << 20);
  ASSERT_LT(margin, std::uint64_t{kWidth} * kHeight * 4) << "a thread's stack of " << stack << " bytes";

  zo_test::TempDir outside;
  const fs::path photo = large_photo(outside.path);
  Studio s;
  // No stack of an ended thread is kept for the next: a thread to be started needs room of its own.
  s.start({"GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0"});
  PhotoProject project;
  ASSERT_NO_FATAL_FAILURE(make_photo_project(s, photo, project));
  const std::string& id = project.id;

  const auto limit = zo_test::limit_address_space(s.pid, margin);
  ASSERT_TRUE(limit);
  const std::string mib = std::to_string(*limit >> 20) + " MiB";
  const std::string run =
      zo_test::started(s.request("POST", "/api/projects/" + id + "/exports"), "export_video", id);
  const Value ended = s.wait_run(run);
  ASSERT_EQ(ended["status"].as_string(), "failed") << text_of(ended) << zo_test::read_text(s.dir.path / "err");
  EXPECT_EQ(ended["error"]["code"].as_string(), "resource_exhausted") << text_of(ended);
  const std::string details = ended["error"]["details"].is_string() ? ended["error"]["details"].as_string() : "";
  EXPECT_NE(details.find("Cannot allocate memory (os error 12); address-space limit " + mib), std::string::npos)
      << details;
  EXPECT_EQ(s.get("/api/health").status, 200u) << zo_test::read_text(s.dir.path / "err");

  // Not even a thread's stack fits now. The export fails named wherever it first meets the limit
  // (a thread for its request or its run, unless one of the pool is idle, or its frame); the
  // drain, armed by the signal, needs no thread.
  ASSERT_TRUE(zo_test::limit_address_space(s.pid, stack / 2));
  auto again = s.request("POST", "/api/projects/" + id + "/exports");
  const Value error = again.status == 200u ? s.wait_run(again.json()["id"].as_string())["error"] : again.json();
  ASSERT_TRUE(error.is_object()) << again.body;
  EXPECT_EQ(error["code"].as_string(), "resource_exhausted") << text_of(error);
  EXPECT_NE(text_of(error).find("address-space limit"), std::string::npos) << text_of(error);
  EXPECT_EQ(s.get("/api/health").status, 200u) << zo_test::read_text(s.dir.path / "err");
  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  EXPECT_EQ(s.wait_exit(15), 0) << zo_test::read_text(s.dir.path / "err");
}

// One request on its own connection: the status, 0 when the connection closed unanswered. Its reads
// are bounded, so that a connection left open unanswered (a handler that could not run and did not
// close it) fails the test instead of hanging it.
unsigned exchange(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body) {
  int fd = zo_test::loopback_connect(port);
  if (fd < 0) return 0;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAuthorization: Bearer " + zo_test::kToken + "\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  zo_test::send_all(fd, req);
  zo_test::bound_reads(fd, 120);
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  EXPECT_FALSE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << method << " " << target << " left open unanswered";
  ::close(fd);
  return zo_test::parse_answer(raw).status;
}

TEST(ApiAddressSpaceLimit, ManyRoutesAtOnceUnderALimitNeverEndTheServer) {
  if (!zo_test::kAddressSpaceLimits) GTEST_SKIP() << zo_test::kNoAddressSpaceLimits;
  zo_test::TempDir outside;
  const fs::path photo = large_photo(outside.path);
  Studio s;
  s.start();
  PhotoProject project;
  ASSERT_NO_FATAL_FAILURE(make_photo_project(s, photo, project));
  const std::string& id = project.id;
  const std::string& saved_timeline = project.timeline;
  // Its resting size, with its threads and the project known.
  ASSERT_EQ(s.get("/api/health").status, 200u);
  const std::uint64_t resting = zo_test::mapped_bytes(s.pid);
  ASSERT_GT(resting, 0u);
  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  ASSERT_EQ(s.wait_exit(15), 0) << zo_test::read_text(s.dir.path / "err");

  // A body near the API's limit, which the server reads whole before the handler refuses it.
  const std::string upload = R"({"name":")" + std::string(1'800'000, 'x') + R"("})";
  const std::string project_path = "/api/projects/" + id;
  struct Route {
    std::string method, target, body;
  };
  const std::vector<Route> routes = {
      {"GET", project_path, ""},
      {"PUT", project_path + "/timeline", saved_timeline},
      {"POST", project_path + "/exports", ""},
      {"PUT", project_path + "/name", upload},
      {"POST", project_path + "/import", R"({"paths":[")" + photo.string() + R"("]})"},
      {"GET", "/api/projects", ""},
      {"GET", "/api/health", ""},
  };
  // A few hundred MiB above it: room for a request or two at a time, not for all of them. Where
  // memory runs out first depends on what runs at once: each start leaves a little more room.
  constexpr int kStarts = 5, kClients = 24, kRequests = 10;
  for (int start = 0; start < kStarts; ++start) {
    const std::uint64_t limit = resting + ((160u + 40u * static_cast<unsigned>(start)) << 20);
    s.launcher = {"/usr/bin/prlimit", "--as=" + std::to_string(limit), "--"};
    SCOPED_TRACE("start " + std::to_string(start + 1) + " under " + std::to_string(limit >> 20) + " MiB");
    s.start();
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kRequests; ++i) {
          const Route& r = routes[static_cast<std::size_t>(c + i) % routes.size()];
          if (exchange(s.port, r.method, r.target, r.body) != 0) answered.fetch_add(1);
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_FALSE(zo_test::process_gone(s.pid)) << zo_test::read_text(s.dir.path / "err");
    EXPECT_EQ(s.get("/api/health").status, 200u) << zo_test::read_text(s.dir.path / "err");
    ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
    EXPECT_EQ(s.wait_exit(15), 0) << zo_test::read_text(s.dir.path / "err");
    std::printf("start %d: %d of %d requests answered\n", start + 1, answered.load(), kClients * kRequests);
  }
}

}  // namespace
