// The server under a low limit of open descriptors, set on the server itself: a descriptor it cannot
// have fails only the operation that asked for it, named with what it was opening and the limit;
// an import goes on with its other files and its run succeeds.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api_support.hpp"
#include "zo_test/sanitizers.hpp"

namespace {

using zo_test::Studio;
namespace fs = std::filesystem;
namespace json = zo_contracts::json;

// Whether an error is a descriptor shortage named as such: resource_exhausted, its details naming
// what it was opening (a file, a child to start) before the system's text, and the limit.
::testing::AssertionResult names_what_and_limit(const json::Value& error, std::uint64_t limit) {
  if (!error.is_object() || !error.find("code") || !error.find("details") || !error["details"].is_string())
    return ::testing::AssertionFailure() << "not an error with details: " << zo_test::text_of(error);
  const std::string details = error["details"].as_string();
  const std::string system = "Too many open files (os error 24)";
  const std::size_t at = details.find(system);
  if (error["code"].as_string() != "resource_exhausted" || at == std::string::npos || at < 3 ||
      details.substr(at - 2, 2) != ": " ||
      details.find("; open-file limit " + std::to_string(limit)) == std::string::npos)
    return ::testing::AssertionFailure() << zo_test::text_of(error);
  return ::testing::AssertionSuccess();
}

// A folder of `stills` copies of one tiny PNG and `clips` copies of one tiny clip.
fs::path small_files(const zo_test::TempDir& dir, int stills, int clips) {
  const fs::path folder = dir.path / "many";
  fs::create_directories(folder);
  const fs::path still = dir.path / "still.png", clip = dir.path / "clip.mp4";
  zo_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=32x24", "-frames:v", "1", still.string()});
  zo_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=0.3", "-pix_fmt", "yuv420p", "-c:v",
                   "libx264", clip.string()});
  for (int i = 0; i < stills; ++i) fs::copy_file(still, folder / fmt::format("s{:03}.png", i));
  for (int i = 0; i < clips; ++i) fs::copy_file(clip, folder / fmt::format("c{:03}.mp4", i));
  return folder;
}

// The run's record as the server stored it, read from its data root: no request, so neither the
// limit nor the other clients stand between the test and the record.
json::Value stored_run(const Studio& s, const std::string& run) {
  auto v = json::parse_value(zo_test::read_text(s.dir.path / "data" / "runs" / run / "run.json"));
  return v ? std::move(*v) : json::Value();
}

json::Value wait_stored_run(const Studio& s, const std::string& run, int seconds) {
  json::Value last;
  zo_test::eventually(
      [&] {
        last = stored_run(s, run);
        return last.is_object() && last["status"].as_string() != "running";
      },
      seconds);
  return last;
}

// One request on its own connection, reads bounded; status 0 when the server closed the
// connection without an answer (the connection cap making room).
zo_test::HttpAnswer exchange(std::uint16_t port, const std::string& method, const std::string& target,
                             const std::string& body = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                    zo_test::kToken + "\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  zo_basics::Fd fd(zo_test::loopback_connect(port));
  if (!fd) return {};
  zo_test::bound_reads(fd.get(), 120);
  zo_test::send_all(fd.get(), req);
  return zo_test::parse_answer(zo_test::read_all(fd.get()));
}

// A project of `s` with one clip imported (so that there is a thumbnail and a source to serve): its
// id, the asset's id and its thumbnail.
struct Imported {
  std::string project, run, asset, thumbnail;
};
Imported project_with_a_clip(Studio& s, const fs::path& clip) {
  Imported out;
  out.project = s.create_project("trip");
  out.run = zo_test::started(s.send_json("POST", "/api/projects/" + out.project + "/import",
                                         R"({"paths":[")" + clip.string() + R"("]})"),
                             "import", out.project);
  const json::Value done = wait_stored_run(s, out.run, 60);
  EXPECT_EQ(done["status"].as_string(), "succeeded") << zo_test::text_of(done);
  const json::Value project = s.get("/api/projects/" + out.project).json();
  EXPECT_FALSE(project["assets"].as_array().empty()) << zo_test::text_of(project);
  if (project["assets"].as_array().empty()) return out;
  out.asset = project["assets"].as_array()[0]["id"].as_string();
  out.thumbnail = project["assets"].as_array()[0]["thumbnail_path"].as_string();
  return out;
}

// The requests of the clients: reading the project and its list, the run, the analyses, the
// overview and the plans, serving a thumbnail and a source, and writing the project record.
struct Route {
  std::string method, target, body;
};
std::vector<Route> client_routes(const Imported& p, const std::string& run) {
  const std::string project = "/api/projects/" + p.project;
  return {{"GET", "/api/projects", ""},
          {"GET", project, ""},
          {"GET", "/api/runs/" + run, ""},
          {"GET", project + "/runs/active", ""},
          {"GET", project + "/analyses", ""},
          {"GET", project + "/overview", ""},
          {"GET", project + "/plans", ""},
          {"GET", "/api/artifacts/" + p.thumbnail, ""},
          {"GET", project + "/assets/" + p.asset + "/media", ""},
          {"PUT", project + "/name", R"({"name":"trip"})"}};
}

#define ZO_SKIP_UNDER_SANITIZERS() \
  if (!zo_test::kDescriptorsCanRunOut) GTEST_SKIP() << zo_test::kSanitizersNeedDescriptors

TEST(ApiDescriptorLimit, AnImportAmongManyClientsImportsOrNamesEveryFile) {
  ZO_SKIP_UNDER_SANITIZERS();
  constexpr std::uint64_t kLimit = 64;
  zo_test::TempDir outside;
  const fs::path folder = small_files(outside, 160, 40);
  Studio s;
  s.descriptor_limit = kLimit;
  s.start();
  const Imported p = project_with_a_clip(s, zo_test::footage(outside) / "b.mp4");
  ASSERT_FALSE(p.asset.empty());

  const std::string run =
      zo_test::started(s.send_json("POST", "/api/projects/" + p.project + "/import",
                                   R"({"paths":[")" + folder.string() + R"("]})"),
                       "import", p.project);
  const std::vector<Route> routes = client_routes(p, run);
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::vector<std::string> unnamed;  // the first answers that are neither a success nor a named shortage
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < 100; ++c) {
    clients.emplace_back([&, c] {
      for (std::size_t i = c; !done.load(); ++i) {
        const Route& r = routes[i % routes.size()];
        const zo_test::HttpAnswer a = exchange(s.port, r.method, r.target, r.body);
        // A client's pace: many clients at once, not a spin that starves the rest of the machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (a.status == 0 || a.status / 100 == 2) continue;
        auto error = json::parse_value(a.body);
        if (error && names_what_and_limit(*error, kLimit)) continue;
        std::lock_guard lock(mutex);
        if (unnamed.size() < 20) unnamed.push_back(r.method + " " + r.target + ": " + std::to_string(a.status) + " " + a.body);
      }
    });
  }
  const json::Value finished = wait_stored_run(s, run, 900);
  done = true;
  for (auto& t : clients) t.join();

  ASSERT_EQ(finished["status"].as_string(), "succeeded") << zo_test::text_of(finished);
  EXPECT_TRUE(unnamed.empty()) << fmt::format("{}", fmt::join(unnamed, "\n"));

  // Every file came in or failed, named by its path and with what it was opening.
  std::set<fs::path> files, imported, failed;
  for (const auto& e : fs::directory_iterator(folder)) files.insert(fs::canonical(e.path()));
  const json::Value project = s.get("/api/projects/" + p.project).json();
  for (const json::Value& asset : project["assets"].as_array())
    if (asset["id"].as_string() != p.asset) imported.insert(fs::path(asset["source_path"].as_string()));
  for (const json::Value& f : finished["result"]["failures"].as_array()) {
    EXPECT_TRUE(names_what_and_limit(f["error"], kLimit)) << f["path"].as_string();
    failed.insert(fs::canonical(fs::path(f["path"].as_string())));
  }
  std::set<fs::path> accounted = imported;
  accounted.insert(failed.begin(), failed.end());
  EXPECT_EQ(accounted, files);
  for (const fs::path& f : failed) EXPECT_FALSE(imported.contains(f)) << f << " both imported and failed";
  EXPECT_EQ(s.get("/api/health").status, 200u) << zo_test::read_text(s.dir.path / "err");
}

// The server's soft limit of open descriptors, set from outside and put back at the end.
class ServerDescriptors {
 public:
  explicit ServerDescriptors(pid_t pid) : pid_(pid) { ::prlimit(pid_, RLIMIT_NOFILE, nullptr, &saved_); }
  ~ServerDescriptors() { restore(); }
  ServerDescriptors(const ServerDescriptors&) = delete;
  ServerDescriptors& operator=(const ServerDescriptors&) = delete;

  // Leaves exactly `spare` descriptor numbers free below the soft limit: the limit it set.
  std::uint64_t leave(std::size_t spare) {
    std::set<int> used;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
      used.insert(std::stoi(e.path().filename().string()));
    int limit = 0;
    for (std::size_t free = 0;; ++limit) {
      if (used.contains(limit)) continue;
      if (free == spare) break;
      ++free;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    EXPECT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr), 0);
    return static_cast<std::uint64_t>(limit);
  }
  void restore() { ::prlimit(pid_, RLIMIT_NOFILE, &saved_, nullptr); }

 private:
  pid_t pid_;
  rlimit saved_{};
};

// Each request with only a few descriptors left to the server: answered, or refused with what it
// was opening and the limit, never with the system's text alone. The import's run goes on under the
// limit too: it ends succeeded with each file imported or failed by name.
TEST(ApiDescriptorLimit, ARequestShortOfDescriptorsNamesWhatItWasOpening) {
  ZO_SKIP_UNDER_SANITIZERS();
  zo_test::TempDir outside;
  const fs::path folder = zo_test::footage(outside);
  Studio s;
  s.start();
  const Imported p = project_with_a_clip(s, folder / "b.mp4");
  ASSERT_FALSE(p.asset.empty());
  std::vector<Route> routes = client_routes(p, p.run);
  routes.push_back({"POST", "/api/projects",
                    R"({"name":"more","output":{"width":1920,"height":1080,"frame_rate":{"num":30,"den":1}}})"});
  routes.push_back({"POST", "/api/projects/" + p.project + "/import", R"({"paths":[")" + folder.string() + R"("]})"});

  ServerDescriptors descriptors(s.pid);
  for (const Route& r : routes) {
    for (std::size_t spare = 1; spare <= 4; ++spare) {
      SCOPED_TRACE(r.method + " " + r.target + " with " + std::to_string(spare) + " descriptors left");
      const std::uint64_t limit = descriptors.leave(spare);
      const zo_test::HttpAnswer a = exchange(s.port, r.method, r.target, r.body);
      if (a.status / 100 == 2 && r.target.ends_with("/import")) {
        const json::Value run = wait_stored_run(s, a.json()["id"].as_string(), 120);
        ASSERT_EQ(run["status"].as_string(), "succeeded") << zo_test::text_of(run);
        for (const json::Value& f : run["result"]["failures"].as_array())
          EXPECT_TRUE(names_what_and_limit(f["error"], limit)) << f["path"].as_string();
      }
      descriptors.restore();
      if (a.status / 100 == 2) continue;
      auto error = json::parse_value(a.body);
      EXPECT_TRUE(error && names_what_and_limit(*error, limit)) << a.status << " " << a.body;
    }
  }
  EXPECT_EQ(s.get("/api/health").status, 200u) << zo_test::read_text(s.dir.path / "err");
}

}  // namespace
